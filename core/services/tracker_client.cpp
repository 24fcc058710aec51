/*
 * Runs the announces of one tracker tier. The front of entries is the tracker in use: requests,
 * counters and log lines belong to it, and a failure rotates the list to bring up a backup.
 * set_event() picks the event and announce() sends it over HTTP or UDP. The answer returns through
 * a reply or error method, which updates the front entry and normally arms the timer for the next
 * announce(). A confirmed stop, an unsupported URL or a refusal without a usable backup leaves the
 * tier silent until its next event.
 */
#include "core/services/tracker_client.h"

#include "core/common/display_format.h"
#include "core/common/string_utils.h"
#include "core/common/time_helpers.h"
#include "core/common/url_value.h"
#include "core/network/httpclient_category.h"
#include "core/network/wire_identifiers.h"
#include "core/services/interface_tracker_client_callback.h"
#include "core/services/tracker_client_http.h"
#include "core/services/tracker_client_udp.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_policy.h"
#include "core/services/tracker_reply.h"
#include "core/services/tracker_settings.h"
#include "core/services/tracker_tier_owner.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace Core_TrackerClient {

namespace {

// One counter serves all tiers, so an entry id in the task's log names one entry across the whole
// tier list.
std::atomic<int> next_entry_id{0};

// Four failures still leave an entry usable and the fifth does not. A good reply sets the count
// back to 0 and makes it usable again.
bool usable(const tracker_entry_t& entry) {
    return entry.fail_count < 5 && entry.fail_count != TrackerClient::unusable;
}

const wchar_t* event_prefix(int event) {
    switch (event) {
        case tracker_event_completed: return L"COMPLETE: ";
        case tracker_event_started: return L"START: ";
        case tracker_event_stopped: return L"STOP: ";
        default: return L"Announce ";
    }
}

}  // namespace

// The reset gives a new tier its starting state: no event, and not active in any tracker. It logs
// nothing, as there are no entries yet.
TrackerClient::TrackerClient(TrackerTierOwner* owner) : owner_(owner) { reset_tracker(false); }

// The HTTP and UDP clients were given a pointer to this tier and the timer is bound to it, so none
// of them may outlive it.
TrackerClient::~TrackerClient() {
    delete udp_;  // leaves the transaction table and stops its reply timer
    delete http_;
    delete http_dummy_;
    timer.cancel();
}

// A URL appears once per tier, compared exactly. This also keeps the aliases a tracker repeats in
// each reply from piling up.
bool TrackerClient::add_entry(const std::string& url) {
    if (has_url(url)) return false;
    tracker_entry_t entry;
    entry.url = url;
    entry.id = next_entry_id.fetch_add(1);
    entries.push_back(std::move(entry));
    return true;
}

void TrackerClient::remove_entry(const std::string& url) {
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const tracker_entry_t& e) { return e.url == url; });
    if (it != entries.end()) entries.erase(it);
}

bool TrackerClient::has_url(const std::string& url) const {
    return std::any_of(entries.begin(), entries.end(), [&](const tracker_entry_t& e) { return e.url == url; });
}

std::string TrackerClient::entry_url(std::size_t index) const {
    return index < entries.size() ? entries[index].url : std::string();
}

// Null when the tier has no owner, so each use checks the result.
InterfaceTrackerClientCallback* TrackerClient::callback() const {
    return owner_ != nullptr ? owner_->owner() : nullptr;
}

bool TrackerClient::is_group_tracker() const {
    return !entries.empty() && entries.front().url == tracker_fixed_urls().group;
}

// The log is kept per entry id, so a tier without entries has nowhere to write and the line is
// dropped. The other log methods do the same.
void TrackerClient::log_normal(const std::wstring& text) {
    if (InterfaceTrackerClientCallback* cb = callback(); cb != nullptr && !entries.empty())
        cb->log_normal(entries.front().id, text);
}

void TrackerClient::log_error(const std::wstring& text) {
    if (InterfaceTrackerClientCallback* cb = callback(); cb != nullptr && !entries.empty())
        cb->log_error(entries.front().id, text);
}

void TrackerClient::log_warning(const std::wstring& text) {
    if (InterfaceTrackerClientCallback* cb = callback(); cb != nullptr && !entries.empty())
        cb->log_warning(entries.front().id, text);
}

void TrackerClient::log_debug(const std::wstring& text) {
    if (InterfaceTrackerClientCallback* cb = callback(); cb != nullptr && !entries.empty())
        cb->log_debug(entries.front().id, text);
}

void TrackerClient::set_status(const std::wstring& message) {
    if (entries.empty()) return;
    entries.front().status_text = Core_Common::time_to_text_w(Core_Common::local_now()) + L": " + message;
}

// Started, stopped and completed replace the pending event and go out at once. Any other value
// leaves the event as it is and simply announces, without dropping a request in flight.
void TrackerClient::set_event(int new_event) {
    switch (new_event) {
        case tracker_event_completed:
            event = tracker_event_completed;
            break;
        case tracker_event_started:
            // A tier whose "stopped" is still unanswered is leaving the
            // tracker: the stop's reply would unregister it and leave it
            // silent, so a start that comes meanwhile (a task restarted at
            // once, as after its torrent was fetched) replaces the stop.
            if (active_in_tracker && event != tracker_event_stopped) {
                log_debug(L"EVENT_START but Already active_in_tracker");
                return;
            }
            event = tracker_event_started;
            break;
        case tracker_event_stopped:
            // The tracker never confirmed this tier, so there is nothing to unregister: the tier
            // is only reset and no request is sent.
            if (!active_in_tracker) {
                log_debug(L"EVENT_STOP but never active_in_tracker");
                event = tracker_event_none;
                reset_tracker(false);
                return;
            }
            // -1 stands for an unknown count, as after a reset.
            for (tracker_entry_t& entry : entries) entry.seeders = entry.leechers = entry.downloaded = -1;
            event = tracker_event_stopped;
            break;
        default:
            announce();
            return;
    }
    // A request still in flight carries the old event, and its reply would
    // clear the new one (or be taken as the stop's confirmation): drop it so
    // that the new event really goes out.
    abandon_requests();
    announce();
}

// Sends the pending event to the front entry; the timer calls it too. The event is cleared only by
// a good reply or a confirmed stop, so a "started" that failed is sent again with each retry.
void TrackerClient::announce() {
    if (entries.empty()) return;
    const std::wstring prefix = event_prefix(event);
    const std::string scheme = Core_Common::url_scheme(entries.front().url);
    if (scheme == "udp") {
        // The clients are made on first use and kept, so later announces of the tier use them
        // again.
        if (udp_ == nullptr) udp_ = new TrackerClientUDP(this);
        udp_tracker_send(*udp_);
        set_status(L"Connecting...");
        log_normal(prefix + Core_Common::utf8_to_wide(entries.front().url));
        return;
    }
    if (scheme == "http" || scheme == "https") {
        announce_http(prefix);
        return;
    }
    // Anything else: the URL is marked unusable and the tier waits for its
    // next event.
    entries.front().fail_count = unusable;
    set_status(L"Unsupported Tracker URL.");
    log_error(L"Unsupported Tracker URL.");
}

void TrackerClient::build_url(const announce_params_t& params, std::string& url, bool udp_port_form) {
    std::string group_url;
    build_announce_url(announce_url(), event, params, url, udp_port_form, &group_url);
    if (group_url.empty()) return;
    if (InterfaceTrackerClientCallback* cb = callback())
        cb->debug_log(L"group tracker: " + Core_Common::utf8_to_wide(group_url));
}

void TrackerClient::announce_http(const std::wstring& prefix) {
    if (http_ == nullptr) http_ = new TrackerClientHTTP(this);
    announce_params_t params;
    // The figures are fetched even when the main request is busy, because the UDP port announce
    // below needs them as well.
    get_announce_params(params);

    // One request at a time: an announce that finds the client busy sends nothing new. set_event()
    // avoids this by abandoning the old request first.
    if (!http_->busy) {
        Core_HTTPClient::http_request_t request;
        build_url(params, request.url, false);
        request.accept_encoding = "gzip";
        // The user agent is chosen by the front entry's failure count, so it can differ from one
        // retry to the next.
        request.user_agent = announce_user_agent(entries.front().fail_count);
        request.urgent = true;
        request.tcp_caller = Core_Wire::tcp_caller_http_tracker;
        const std::string url = request.url;
        if (http_->visit(request)) {
            http_->busy = true;
            set_status(L"Connecting...");
            log_normal(prefix + Core_Common::utf8_to_wide(url));
        } else {
            on_failure(L"Tracker connection error: the request could not be started");
        }
    }

    // The group tracker gets a second announce for the UDP port, needed only when that port exists
    // and differs from the TCP one. Its client is made without a pointer to the tier, and a visit
    // that fails to start is ignored, so it does not affect the retries.
    if (is_group_tracker() && params.udp_port != 0 && params.udp_port != params.tcp_port) {
        if (http_dummy_ == nullptr) http_dummy_ = new TrackerClientHTTPDummy;
        if (!http_dummy_->busy) {
            Core_HTTPClient::http_request_t request;
            build_url(params, request.url, true);
            log_debug(L"Tracker Announce(UDP Port): " + Core_Common::utf8_to_wide(request.url));
            request.accept_encoding = "gzip";
            request.user_agent.clear();
            request.tcp_caller = Core_Wire::tcp_caller_http_tracker;
            if (http_dummy_->visit(request)) http_dummy_->busy = true;
        }
    }
}

// Drops whatever is in flight but keeps the clients. Clearing the busy state lets the next
// announce() send at once.
void TrackerClient::abandon_requests() {
    if (http_ != nullptr) http_->abandon();
    if (http_dummy_ != nullptr) {
        http_dummy_->busy = false;
        http_dummy_->client().close();
    }
    if (udp_ != nullptr) udp_tracker_cancel(*udp_);
}

// Decides where to go after a failure that is already counted. A private torrent first tries to
// leave the tier, once each entry has at least two attempts; if no switch happens, the tier
// carries on with its own entries.
void TrackerClient::on_announce_failure() {
    if (owner_ != nullptr && owner_->is_private() && !entries.empty() &&
        std::all_of(entries.begin(), entries.end(), [](const tracker_entry_t& e) { return e.attempts >= 2; })) {
        if (owner_->switch_to_next_tier()) return;
    }
    if (entries.size() > 1) {
        // Rotates until a usable entry is in front. With A failed, B unusable and C fresh, two
        // turns bring up C. If none is usable, the full round restores the old order.
        for (std::size_t i = 0; i < entries.size(); ++i) {
            std::rotate(entries.begin(), entries.begin() + 1, entries.end());
            if (usable(entries.front())) break;
        }
        // A request still open belongs to the previous front, and its reply would be credited to
        // the new one.
        abandon_requests();
    }
    if (entries.empty()) return;
    const TrackerPolicy* policy = TrackerPolicy::instance();
    // The delay follows the new front's failure count, so a fresh backup does not inherit the wait
    // of the entry that failed. The group tracker has its own fixed interval instead.
    unsigned delay = policy != nullptr ? static_cast<unsigned>(policy->retry_delay(entries.front().fail_count)) : 0;
    if (is_group_tracker()) delay = group_tracker_interval;
    schedule_announce(delay);
}

// The timer calls back on a plain pointer to this tier, which is why the destructor cancels it.
void TrackerClient::schedule_announce(unsigned seconds) {
    timer.set_timer_seconds(static_cast<std::int32_t>(seconds), false, "TrackerClient",
                            boost::bind(&TrackerClient::announce, this));
    log_normal(L"schedule next announce in " + Core_Common::format_hms(seconds));
}

// A switch keeps the failure counts, so an entry marked unusable stays so when the tier is used
// again. The attempts are cleared in both cases, which gives a private tier its two tries per
// entry anew.
void TrackerClient::reset_tracker(bool for_switch) {
    if (!entries.empty()) log_debug(for_switch ? L"Tracker Reset for switch." : L"Tracker Reset.");
    abandon_requests();
    timer.cancel();
    for (tracker_entry_t& entry : entries) {
        if (!for_switch) entry.fail_count = 0;
        entry.attempts = 0;
        entry.status_text.clear();
        entry.seeders = entry.leechers = entry.downloaded = -1;
    }
    event = tracker_event_none;
    active_in_tracker = false;
}

// Shuffles the entries, then moves UDP ones to the front with the random order kept inside both
// groups: http C, udp D, http A, udp B becomes D, B, C, A. A tier led by the DHT entry is left
// alone.
void TrackerClient::shuffle_udp_first() {
    if (entries.empty() || entries.front().url == tracker_fixed_urls().dht) return;
    for (std::size_t i = entries.size() - 1; i > 0; --i) {
        const std::size_t j = static_cast<std::size_t>(std::rand()) % (i + 1);
        std::swap(entries[i], entries[j]);
    }
    std::stable_partition(entries.begin(), entries.end(), [](const tracker_entry_t& e) {
        return e.url.size() >= 5 && Core_Common::to_lower_copy(e.url.substr(0, 4)) == "udp:";
    });
}

// Clearing the event turns the next announce into a regular one, and active_in_tracker means that
// a later stop must be sent.
void TrackerClient::on_good_reply() {
    event = tracker_event_none;
    active_in_tracker = true;
    if (!entries.empty()) {
        entries.front().fail_count = 0;
        entries.front().attempts = 0;
    }
    last_success.reset();
}

// Ends the tier's presence at the tracker. The timer is cancelled and none is set, so the tier
// stays quiet until a new event.
void TrackerClient::on_stop_confirmed() {
    event = tracker_event_none;
    active_in_tracker = false;
    if (!entries.empty()) {
        entries.front().fail_count = 0;
        entries.front().attempts = 0;
        entries.front().status_text.clear();
    }
    timer.cancel();
    log_normal(L"Tracker returned OK.");
}

// The counters, status and log line must come before on_announce_failure(), which may rotate
// another entry to the front and so put the failure on the wrong tracker.
void TrackerClient::on_failure(const std::wstring& message) {
    if (entries.empty()) return;
    ++entries.front().fail_count;
    ++entries.front().attempts;
    set_status(message);
    log_error(message);
    on_announce_failure();
}

std::string TrackerClient::announce_url() const { return entries.empty() ? std::string() : entries.front().url; }

void TrackerClient::get_announce_params(announce_params_t& params) {
    // Zeroed here because the callback may be missing, and Tracker leaves these fields alone when
    // it has no task or global context.
    std::memset(params.info_hash, 0, sizeof params.info_hash);
    std::memset(params.peer_id, 0, sizeof params.peer_id);
    std::memset(params.alternate_peer_id, 0, sizeof params.alternate_peer_id);
    params.local_ip = 0;
    if (InterfaceTrackerClientCallback* cb = callback()) cb->get_announce_params(params);
}

void TrackerClient::on_announce_reply(const announce_reply_t& reply) {
    if (entries.empty()) return;
    // While a stop is pending, any reply confirms it, even a refusal or an unreadable one.
    // Otherwise a leaving task would keep retrying.
    if (event == tracker_event_stopped) {
        on_stop_confirmed();
        return;
    }
    switch (reply.kind) {
        case announce_reply_empty:
            on_failure(L"Tracker returned zero length response.");
            return;
        case announce_reply_undecodable: {
            std::string message = "Failed to decode tracker response.";
            if (!reply.shown_body.empty()) message += " (" + reply.shown_body + ")";
            on_failure(Core_Common::utf8_to_wide(message));
            return;
        }
        case announce_reply_refused:
            on_refusal(L"Tracker response error: " + Core_Common::multibyte_to_wide(reply.failure_reason, 0));
            return;
        case announce_reply_good:
            break;
    }
    if (!reply.warning.empty())
        log_warning(L"Tracker warning: " + Core_Common::multibyte_to_wide(reply.warning, 0));

    std::wstring info;
    if (reply.interval) {
        info = L"interval = " + Core_Common::format_hms(*reply.interval);
    } else {
        log_debug(L"Can't find 'Interval' in tracker Response");
    }
    if (reply.min_interval) {
        if (!info.empty()) info += L", ";
        info += L"min interval = " + Core_Common::format_hms(*reply.min_interval);
    }
    if (!info.empty()) log_normal(L"Tracker returned info: " + info);

    on_good_reply();

    // Copied, as the delivery and the aliases added below may change the entry list.
    const std::string front_url = entries.front().url;
    const bool group = front_url == tracker_fixed_urls().group;
    std::vector<tracker_peer_t> peers = reply.peers;
    for (tracker_peer_t& peer : peers) peer.from_group_tracker = group;
    if (owner_ != nullptr) owner_->deliver_peers(peers, front_url);
    // The delivery may have changed nothing in the tier, but keep to the
    // entry the reply belongs to.
    if (entries.empty()) return;

    const std::wstring count = std::to_wstring(peers.size());
    set_status(L"Tracker returned " + count + L" peers");
    log_normal(L"Tracker returned " + count + L" peers.");

    for (const std::string& alias_utf8 : reply.aliases) {
        // Aliases join the tier as backups until it reaches its size limit.
        if (entries.size() >= tracker_tier_alias_limit) break;
        std::wstring alias = Core_Common::utf8_to_wide(alias_utf8);
        const std::size_t empty_host = alias.find(L"//:");
        // An alias may leave out its host, meaning the replying tracker's own. With host "h",
        // "//:80/a" becomes "//h:80/a": the host goes in right after the two slashes.
        if (empty_host != std::wstring::npos) {
            Core_Common::UrlValue front_parts;
            Core_Common::parse_url(front_url, front_parts);
            alias.insert(empty_host + 2, Core_Common::utf8_to_wide(front_parts.host));
        }
        add_entry(Core_Common::wide_to_utf8(alias));
    }

    // This reference may be taken only after the aliases are added, since growing the vector can
    // move the entries.
    tracker_entry_t& front = entries.front();
    std::wstring counts;
    // A count missing from the reply leaves the field as it was and does not appear in the log
    // line.
    const auto add_count = [&](const std::optional<std::int64_t>& value, int& field, const wchar_t* label) {
        if (!value) return;
        field = static_cast<int>(*value);
        if (!counts.empty()) counts += L", ";
        counts += std::wstring(label) + L" = " + std::to_wstring(field);
    };
    add_count(reply.complete, front.seeders, L"complete");
    add_count(reply.incomplete, front.leechers, L"incomplete");
    add_count(reply.downloaded, front.downloaded, L"downloaded");
    if (!counts.empty()) log_normal(L"Tracker returned info: " + counts);

    // An interval from the tracker is used as it is; only a missing or zero one is filled in by
    // the task's side. A larger minimum interval then wins, and the result is held between 20 and
    // 3600 seconds. An interval of 600 with a minimum of 900 gives 900, and 7200 gives 3600. The
    // group tracker overrides all of this.
    unsigned next = reply.interval ? static_cast<std::uint32_t>(*reply.interval) : 0u;
    if (next == 0) {
        if (InterfaceTrackerClientCallback* cb = callback()) cb->adjust_announce_interval(next);
    }
    if (reply.min_interval && static_cast<std::uint32_t>(*reply.min_interval) > next)
        next = static_cast<std::uint32_t>(*reply.min_interval);
    next = std::clamp(next, 20u, 3600u);
    if (group) next = group_tracker_interval;
    schedule_announce(next);
}

// A refusal at an even failure count is treated as an ordinary failure and retried; at an odd
// count the entry is marked unusable. So an entry at 0 goes to 1 on its first refusal and is given
// up on the second. The caller must have checked that entries is not empty.
void TrackerClient::on_refusal(const std::wstring& message) {
    tracker_entry_t& front = entries.front();
    if (front.fail_count % 2 == 0) {
        on_failure(message);
        return;
    }
    // The tier moves on to a usable backup when it has one, and otherwise
    // stays silent until its next event or reset.
    set_status(message);
    log_error(message);
    front.fail_count = unusable;
    ++front.attempts;
    timer.cancel();
    // The search skips the front, which has just been marked, and the tier moves on only if a
    // backup remains.
    if (std::any_of(entries.begin() + 1, entries.end(), usable)) on_announce_failure();
}

// Returns false only for a reply too short to be one, which changes nothing in the tier. Every
// other case is settled here and returns true, including one counted as a failure.
bool TrackerClient::on_udp_announce_reply(const udp_tracker_reply_t& reply) {
    if (entries.empty()) return true;
    // Checked before the reply's form, so that even a short answer confirms a stop.
    if (event == tracker_event_stopped) {
        on_stop_confirmed();
        return true;
    }
    if (reply.fill == udp_reply_too_short) {
        log_debug(L"UDP tracker got a message with size < 12, ignoring");
        return false;
    }
    if (reply.fill == udp_reply_no_counts) {
        // No counts and no peers: counted as a failure, so the tier is
        // retried along its delays instead of falling silent.
        on_failure(L"UDP tracker: invalid tracker response");
        return true;
    }
    entries.front().leechers = static_cast<int>(reply.leechers);
    entries.front().seeders = static_cast<int>(reply.seeders);

    const std::string front_url = entries.front().url;
    if (owner_ != nullptr) owner_->deliver_peers(reply.peers, front_url);
    if (entries.empty()) return true;

    on_good_reply();
    const std::wstring count = std::to_wstring(reply.peers.size());
    set_status(L"Tracker returned " + count + L" peers");
    log_normal(L"Tracker returned " + count + L" peers");
    log_normal(L"Tracker returned info: interval = " + Core_Common::format_hms(reply.interval) + L", leechers = " +
               std::to_wstring(reply.leechers) + L", seeders = " + std::to_wstring(reply.seeders));

    unsigned next = reply.interval;
    // An interval under 20 seconds is not believed: 600 is put in its place and bounded by the
    // task's running time. The clamp then limits long ones, so 7200 becomes 3600.
    if (next < 20) {
        next = 600;
        if (InterfaceTrackerClientCallback* cb = callback()) cb->adjust_announce_interval(next);
    }
    schedule_announce(std::clamp(next, 20u, 3600u));
    return true;
}

void TrackerClient::on_udp_timeout() {
    // The silence may come from a connection id the tracker no longer
    // accepts: the next attempt connects anew.
    if (udp_ != nullptr) {
        udp_tracker_cancel(*udp_);
        udp_->forget_connection();
    }
    on_failure(L"UDP Tracker no response.");
}

// Turns the transport error into one readable line and takes the common failure path, so it counts
// against the front entry as a bad reply does.
void TrackerClient::on_http_error(const Core_HTTPClient::http_result_t& result) {
    const boost::system::error_code& error = result.error;
    std::string text = error.message();
    if (error.category() == boost::system::system_category() && (error.value() == 11001 || error.value() == 11004))
        text = "DNS error";
    std::string message = "Tracker connection error: " + std::to_string(error.value()) + " " + text;
    // For this one error of the HTTP client's own category, the response's status and reason are
    // added to the message.
    if (error.category() == Core_HTTPClient::httpclient_category() && error.value() == 6) {
        message += " [" + std::to_string(result.response.status) + " " + result.response.reason + "]";
    }
    on_failure(Core_Common::utf8_to_wide(message));
}

}  // namespace Core_TrackerClient
