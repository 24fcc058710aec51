/*
 * Keeps a task's ordered list of tracker tiers, which it owns as raw pointers, and decides which
 * of them announce. Trackers from text, a torrent or another list all pass through add_url, which
 * picks or creates the tier for a URL. A public task sends an event to all tiers at once, a
 * private one only to the tier at current_tier_, and switch_to_next_tier moves that index on and
 * repeats the remembered event there. A successful add or removal sets the index back to 0, since
 * positions may have shifted. Peers from the tiers go to the owner through deliver_peers.
 */
#include "core/services/tracker_client_list.h"

#include "core/common/bencode.h"
#include "core/common/core_globals.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/services/interface_tracker_client_callback.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_policy.h"
#include "core/services/tracker_settings.h"

#include <algorithm>

namespace Core_TrackerClient {

namespace {

// A URL text as the list stores it: without surrounding blanks, in wire form.
std::string trimmed_and_escaped(std::string url) {
    // Trimming comes first, or the surrounding blanks would be escaped into the URL.
    Core_Common::trim(url, " \r\n\t");
    return Core_Common::url_escaped(url);
}

bool is_node_url(const std::string& url) { return Core_Common::url_scheme(url) == "node"; }

// The URLs of an inner list up to its first "node" URL.
std::vector<std::string> up_to_first_node(const std::vector<std::string>& urls) {
    std::vector<std::string> out;
    for (const std::string& url : urls) {
        if (is_node_url(url)) break;
        out.push_back(url);
    }
    return out;
}

}  // namespace

TrackerClientList::TrackerClientList(InterfaceTrackerClientCallback* owner) : owner_(owner) {}

TrackerClientList::~TrackerClientList() { clear(); }

// Deletes the tiers themselves, so a tier pointer obtained earlier must not be used after this.
void TrackerClientList::clear() {
    for (TrackerClient* tier : tiers_) delete tier;
    tiers_.clear();
    current_tier_ = 0;
}

TrackerClient* TrackerClientList::tier_of(const std::string& url) const {
    const auto it = std::find_if(tiers_.begin(), tiers_.end(), [&](const TrackerClient* t) { return t->has_url(url); });
    return it != tiers_.end() ? *it : nullptr;
}

bool TrackerClientList::contains_url(const std::string& url) const { return tier_of(url) != nullptr; }

// With `backup_of`, the URL joins the tier holding that one; without it, the URL gets a tier to
// itself. From tiers [A, B] and [C], adding B alone gives [A], [C], [B], while adding C as a
// backup of A removes C's tier and puts C with A and B. The result is false only for an empty URL
// or the own UDP one; a URL already listed still gives true.
bool TrackerClientList::add_url(const std::string& url, const std::string& backup_of, bool is_system, bool is_hidden) {
    if (url.empty() || url == tracker_fixed_urls().own_udp) return false;
    TrackerClient* chosen = nullptr;
    if (!backup_of.empty()) {
        chosen = tier_of(backup_of);
        if (chosen != nullptr && !chosen->has_url(url) && contains_url(url)) {
            remove_url(url);
            chosen = tier_of(backup_of);  // the removal may have deleted a tier before it
        }
    } else if (TrackerClient* holder = tier_of(url)) {
        // A tier holding nothing but this URL is reused, which keeps its place and its timer;
        // removing the URL would delete the tier.
        if (holder->entries.size() == 1) {
            chosen = holder;
        } else {
            remove_url(url);
        }
    }
    if (chosen == nullptr) {
        chosen = new TrackerClient(this);
        tiers_.push_back(chosen);
    }
    chosen->add_entry(url);
    // The flags belong to the tier, not to the URL, so the latest add decides them for its other
    // entries too.
    chosen->is_system = is_system;
    chosen->is_hidden = is_hidden;
    current_tier_ = 0;
    return true;
}

bool TrackerClientList::remove_url(const std::string& url) {
    const auto it = std::find_if(tiers_.begin(), tiers_.end(), [&](const TrackerClient* t) { return t->has_url(url); });
    if (it == tiers_.end()) return false;
    (*it)->remove_entry(url);
    // A tier that lost its last URL is deleted with it, so pointers to that tier and indexes past
    // it are no longer valid after a removal.
    if ((*it)->entries.empty()) {
        delete *it;
        tiers_.erase(it);
    }
    current_tier_ = 0;
    return true;
}

void TrackerClientList::update_pseudo_trackers() {
    const tracker_fixed_urls_t& fixed = tracker_fixed_urls();
    const TrackerSettings* settings = TrackerSettings::instance();
    // A wanted URL that is already listed is left alone: adding it again would rewrite its tier's
    // flags and set current_tier_ back to 0. Missing settings count as "not wanted" for the
    // p2pcache and group URLs, while the DHT one depends only on this list's own flags.
    const auto keep = [this](const std::string& url, bool wanted, bool hidden) {
        if (!wanted) {
            remove_url(url);
        } else if (!contains_url(url)) {
            add_url(url, "", true, hidden);
        }
    };
    keep(fixed.dht, !is_private_ && dht_enabled_, false);
    keep(fixed.p2pcache,
         !is_private_ && settings != nullptr && settings->options.p2pcache_enabled && settings->p2pcache_supported,
         false);
    keep(fixed.group, !is_private_ && settings != nullptr && settings->options.group_tracker_enabled, true);
}

void TrackerClientList::announce_event(int event) {
    // Remembered because switch_to_next_tier sends the same event to the tier it moves to.
    event_ = event;
    if (event == tracker_event_started) {
        // Companions are added before the shuffle so that they take part in it.
        add_companion_trackers();
        for (TrackerClient* tier : tiers_) tier->shuffle_udp_first();
    }
    if (owner_ != nullptr) {
        switch (event) {
            case tracker_event_completed:
                owner_->debug_log(L"Connecting Tracker to say Complete, waiting for response");
                break;
            case tracker_event_started:
                owner_->debug_log(L"Connecting Tracker to say Start, waiting for response");
                break;
            case tracker_event_stopped:
                owner_->debug_log(L"Connecting Tracker to say Stop, waiting for response");
                break;
            default:
                owner_->debug_log(L"Connecting Tracker, waiting for response");
                break;
        }
    }
    if (is_private_) {
        // The range check also covers no_tier, left behind when no tier could be switched to;
        // nothing is announced then.
        if (current_tier_ < tiers_.size()) tiers_[current_tier_]->set_event(event);
        return;
    }
    // By index: a tier's announce never changes the list, but stay safe if
    // a callback does.
    for (std::size_t i = 0; i < tiers_.size(); ++i) tiers_[i]->set_event(event);
}

void TrackerClientList::add_companion_trackers() {
    const TrackerPolicy* policy = TrackerPolicy::instance();
    if (policy == nullptr) return;
    // The URLs are copied out first because add_url may append or delete tiers, which would break
    // a loop over tiers_. Companions added below are not looked up themselves in this run.
    std::vector<std::string> urls;
    for (const TrackerClient* tier : tiers_) {
        if (tier->is_system || tier->is_hidden) continue;
        for (const tracker_entry_t& entry : tier->entries) urls.push_back(entry.url);
    }
    for (const std::string& url : urls) {
        policy->add_companion_trackers(
            [this](const std::string& companion, const std::string& backup_of) {
                return add_url(companion, backup_of, false, false);
            },
            url);
    }
}

// Searches round the list from the tier after the current one: with three tiers and index 2, it
// tries 0, 1, then 2. Tiers fronted by the DHT, p2pcache or group URL are passed over. If only
// such tiers exist, the index becomes no_tier and the next search starts at 0.
bool TrackerClientList::switch_to_next_tier() {
    if (tiers_.empty()) {
        current_tier_ = no_tier;
        return false;
    }
    const tracker_fixed_urls_t& fixed = tracker_fixed_urls();
    const std::size_t previous = current_tier_;
    std::size_t start = current_tier_ + 1;  // no_tier + 1 is 0
    if (start >= tiers_.size()) start = 0;
    for (std::size_t step = 0; step < tiers_.size(); ++step) {
        const std::size_t i = (start + step) % tiers_.size();
        const std::string first = tiers_[i]->entry_url(0);
        if (first.empty() || first == fixed.dht || first == fixed.p2pcache || first == fixed.group) continue;
        // Back at the starting tier, so there is no other to use; the index stays and no event is
        // sent.
        if (i == previous) return false;
        // Set before the calls below, so that a further switch made from inside them starts from
        // the new tier.
        current_tier_ = i;
        if (owner_ != nullptr) owner_->on_announce_done();
        TrackerClient* tier = tiers_[i];
        tier->reset_tracker(true);
        tier->set_event(event_);
        return true;
    }
    current_tier_ = no_tier;
    return false;
}

void TrackerClientList::deliver_peers(const std::vector<tracker_peer_t>& peers, const std::string& url) {
    const tracker_fixed_urls_t& fixed = tracker_fixed_urls();
    tracker_source_enum source = tracker_source_other;
    const std::string scheme = Core_Common::url_scheme(url);
    // The fixed URLs are compared before the scheme, since a scheme match would put them in the
    // general HTTP or UDP class.
    if (url == fixed.group) {
        source = tracker_source_group;
    } else if (url == fixed.own_udp) {
        source = tracker_source_own_udp;
    } else if (scheme == "http" || scheme == "https") {
        source = tracker_source_http;
    } else if (scheme == "udp") {
        source = tracker_source_udp;
    }
    if (owner_ != nullptr) {
        // Each tracker is an origin of its own: its share of the task's
        // candidates is bounded, however many addresses it names.
        std::vector<tracker_peer_t> stamped(peers);
        const Core_BitTorrent::peer_origin_t origin = Core_BitTorrent::tracker_origin(url);
        for (tracker_peer_t& peer : stamped) peer.origin = origin;
        owner_->on_peers_received(stamped, source);
    }
    // Restarted even when the peer list is empty or there is no owner.
    last_peers_time.reset();
}

void TrackerClientList::list_trackers(std::vector<tracker_tier_info_t>& out, bool& dht_enabled) const {
    out.clear();
    const tracker_fixed_urls_t& fixed = tracker_fixed_urls();
    const bool debug = Core_Common::core_debug_enabled.load();
    for (const TrackerClient* tier : tiers_) {
        if (!debug && (tier->has_url(fixed.group) || tier->has_url(fixed.p2pcache))) continue;
        tracker_tier_info_t info;
        info.seconds_to_announce = tier->timer.remaining_seconds();
        info.active_in_tracker = tier->active_in_tracker;
        // The DHT tier goes to the top of the list with its front entry only, which leaves out the
        // node URLs kept as its backups. The other tiers follow in their own order with all
        // entries.
        if (tier->has_url(fixed.dht)) {
            if (!tier->entries.empty()) info.entries.push_back(tier->entries.front());
            out.insert(out.begin(), std::move(info));
        } else {
            info.entries = tier->entries;
            out.push_back(std::move(info));
        }
    }
    dht_enabled = dht_enabled_;
}

// Adds to `other` without clearing it. It must be a different list, because add_url changes the
// tiers being looped over here.
bool TrackerClientList::copy_trackers_to(TrackerClientList& other) const {
    const std::string& dht = tracker_fixed_urls().dht;
    for (const TrackerClient* tier : tiers_) {
        if (tier->is_system || tier->is_hidden) continue;
        for (std::size_t i = 0; i < tier->entries.size(); ++i) {
            const std::string& url = tier->entries[i].url;
            if (i == 0) {
                if (url != dht) other.add_url(url, "", false, false);
            } else {
                // Each backup names the entry before it, so [A, B, C] is added as A alone, B
                // behind A and C behind B, and the three end up in one tier.
                other.add_url(url, tier->entries[i - 1].url, false, false);
            }
        }
    }
    return true;
}

// Chains backups as copy_trackers_to does. If the first URL is empty, add_url refuses it and the
// second, with an empty `backup_of`, opens the tier instead.
bool TrackerClientList::add_tiers(const tracker_tiers_t& tiers) {
    const std::string& dht = tracker_fixed_urls().dht;
    for (const std::vector<std::string>& urls : tiers) {
        for (std::size_t i = 0; i < urls.size(); ++i) {
            if (i == 0) {
                if (urls[i] != dht) add_url(urls[i], "", false, false);
            } else {
                add_url(urls[i], urls[i - 1], false, false);
            }
        }
    }
    return true;
}

bool TrackerClientList::is_active_in_tracker() const {
    return std::any_of(tiers_.begin(), tiers_.end(), [](const TrackerClient* t) { return t->active_in_tracker; });
}

bool TrackerClientList::set_trackers_from_text(const std::wstring& text, bool dht_enabled, bool is_private,
                                               const std::wstring& separators) {
    tracker_tiers_t tiers;
    std::size_t begin = 0;
    // The "<=" gives an empty text one pass, which finds an empty piece; `begin` then lies past
    // the end and the loop stops. The empty tier list that results makes set_trackers drop the
    // trackers it does not exempt.
    while (begin <= text.size()) {
        std::size_t end = text.find_first_of(separators, begin);
        if (end == std::wstring::npos) end = text.size();
        std::wstring piece = text.substr(begin, end - begin);
        begin = end + 1;
        Core_Common::trim(piece, L" \r\n\t");
        // Lines end in "\r\n", both separators: the empty piece between them
        // is no tier, or the backups on the next lines would leave their
        // tier for an empty one.
        if (piece.empty()) continue;
        const bool backup = piece.front() == L'|';
        if (backup) {
            piece.erase(0, 1);
            Core_Common::trim(piece, L" \r\n\t");
        }
        std::string url;
        Core_Common::url_escape(url, piece);
        // A piece starting with "|" joins the tier before it, so "A", "|B", "C" become {A, B} and
        // {C}. As the very first piece it has no tier to join and opens one.
        if (!backup || tiers.empty()) tiers.emplace_back();
        tiers.back().push_back(url);
    }
    return set_trackers(dht_enabled, is_private, tiers);
}

// Adds what is wanted, then removes the rest, so a tier holding a single wanted URL can survive
// with its timer. A longer tier is rebuilt: from [A, B], adding A leaves [B] and opens [A], and
// adding B as its backup moves it over and deletes the old tier.
bool TrackerClientList::set_trackers(bool dht_enabled, bool is_private, const tracker_tiers_t& tiers) {
    const std::string& dht = tracker_fixed_urls().dht;
    dht_enabled_ = dht_enabled;
    is_private_ = is_private;
    if (is_private || !dht_enabled) {
        remove_url(dht);
    } else if (!contains_url(dht)) {
        add_url(dht, "", true, false);
    }
    // Comes after the DHT URL was added, because the node URLs join its tier by naming it as
    // `backup_of`.
    if (!is_private && dht_enabled) {
        for (const std::vector<std::string>& urls : tiers)
            for (const std::string& url : urls)
                if (is_node_url(url)) add_url(url, dht, true, false);
    }
    std::vector<std::string> wanted;
    for (const std::vector<std::string>& all : tiers) {
        // An inner list {A, node, B} yields only A here.
        const std::vector<std::string> urls = up_to_first_node(all);
        for (std::size_t i = 0; i < urls.size(); ++i) {
            add_url(urls[i], i == 0 ? std::string() : urls[0], false, false);
            wanted.push_back(urls[i]);
        }
    }
    // Collected as copies before anything is removed, since remove_url may erase tiers from the
    // list being looped over. Hidden tiers and the DHT tier are exempt. The match is on exact
    // text, so `tiers` must hold URLs in the form the entries store.
    std::vector<std::string> unwanted;
    for (const TrackerClient* tier : tiers_) {
        if (tier->is_hidden || tier->has_url(dht)) continue;
        for (const tracker_entry_t& entry : tier->entries)
            if (std::find(wanted.begin(), wanted.end(), entry.url) == wanted.end()) unwanted.push_back(entry.url);
    }
    for (const std::string& url : unwanted) remove_url(url);
    return true;
}

bool TrackerClientList::import_torrent_trackers(const Core_Common::bencode_tree_t& torrent) {
    std::int64_t private_value = 0;
    const bool has_private = torrent.get_int64("info-private", private_value);
    // Without the key, the private flag keeps its earlier value.
    if (has_private) is_private_ = private_value != 0;

    // The torrent's nested lists are read through flat keys: "announce-list-0-1" is the second URL
    // of the first tier. An inner scan ends at the first missing string, and a tier without a
    // first string ends the outer one.
    for (int i = 0;; ++i) {
        const std::string tier_path = "announce-list-" + std::to_string(i) + "-";
        std::string previous;
        int j = 0;
        for (;; ++j) {
            std::string text;
            if (!torrent.get_string(tier_path + std::to_string(j), text)) break;
            const std::string url = trimmed_and_escaped(text);
            add_url(url, j == 0 ? std::string() : previous, false, false);
            previous = url;
        }
        if (j == 0) break;
    }
    std::string announce;
    if (torrent.get_string("announce", announce)) {
        const std::string url = trimmed_and_escaped(announce);
        // A URL already listed keeps its tier; adding it again could pull it out from among its
        // backups.
        if (!contains_url(url)) add_url(url, "", false, false);
    }

    const std::string& dht = tracker_fixed_urls().dht;
    // A private torrent returns here, before its nodes are read.
    if (has_private && private_value != 0) {
        dht_enabled_ = false;
        remove_url(dht);
        return true;
    }
    dht_enabled_ = true;
    if (!contains_url(dht)) add_url(dht, "", true, false);
    // Each node is a pair, "nodes-0-0" for the host and "nodes-0-1" for the port; the first pair
    // lacking either part ends the loop. The DHT URL is in the list by now, so the nodes can join
    // its tier.
    for (int j = 0;; ++j) {
        const std::string node_path = "nodes-" + std::to_string(j);
        std::string host;
        std::int64_t port = 0;
        if (!torrent.get_string(node_path + "-0", host) || !torrent.get_int64(node_path + "-1", port)) break;
        add_url(trimmed_and_escaped("node://" + host + ":" + std::to_string(port) + "/"), dht, true, false);
    }
    return true;
}

bool TrackerClientList::export_torrent_trackers(std::map<std::string, std::string>& top) const {
    const tracker_fixed_urls_t& fixed = tracker_fixed_urls();
    std::vector<std::string> tier_lists;
    std::string first;
    std::size_t count = 0;
    for (const TrackerClient* tier : tiers_) {
        // rfind from position 0 is a prefix test, so a front URL that merely begins with the DHT
        // one is skipped too.
        if (tier->is_hidden || tier->entry_url(0).rfind(fixed.dht, 0) == 0) continue;
        std::vector<std::string> encoded;
        for (const tracker_entry_t& entry : tier->entries) {
            if (entry.url == fixed.p2pcache || entry.url == fixed.group) continue;
            const std::string text = Core_Common::url_unescape(entry.url);
            if (count == 0) first = text;
            ++count;
            encoded.push_back(Core_Common::bencode_string(text));
        }
        if (!encoded.empty()) tier_lists.push_back(Core_Common::bencode_list(encoded));
    }
    // One URL gives only "announce"; two or more, in the same tier or not, give "announce-list" as
    // well, with the first URL in both. With none, `top` is left as it was.
    if (count >= 1) top["announce"] = Core_Common::bencode_string(first);
    if (count >= 2) top["announce-list"] = Core_Common::bencode_list(tier_lists);
    return true;
}

}  // namespace Core_TrackerClient
