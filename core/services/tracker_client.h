#pragma once
// One tier of a task's tracker list: an ordered list of tracker URLs of
// which only the front one is announced to; the others are backups that move
// to the front when it fails. The tier owns its event, its registration flag,
// its announce timer and its HTTP and UDP clients. GUI thread only.
#include "core/common/pool_allocate_fast.h"
#include "core/common/timer_queue.h"
#include "core/common/timestamp.h"
#include "core/network/http_result.h"
#include "core/services/tracker_announce_owner.h"
#include "core/services/tracker_records.h"

#include <string>
#include <vector>

namespace Core_TrackerClient {

class InterfaceTrackerClientCallback;
class TrackerClientHTTP;
class TrackerClientHTTPDummy;
class TrackerClientUDP;
class TrackerTierOwner;

struct tracker_entry_t {
    std::string url;  // normalised
    int fail_count = 0;  // failures since the last success; 10 = unusable
    int attempts = 0;    // failures since the last success or reset
    std::wstring status_text;
    int id = 0;  // process-wide serial, carried by every log line of the URL
    int seeders = -1;
    int leechers = -1;
    int downloaded = -1;
};

class TrackerClient final : public TrackerAnnounceOwner,
                            public Core_Common::pool_allocate_fast<TrackerClient, 32, 4096> {
public:
    // A fail count that marks a URL as unusable.
    static constexpr int unusable = 10;
    // The group tracker is asked once an hour whatever happens.
    static constexpr unsigned group_tracker_interval = 3600;

    explicit TrackerClient(TrackerTierOwner* owner);
    ~TrackerClient();
    TrackerClient(const TrackerClient&) = delete;
    TrackerClient& operator=(const TrackerClient&) = delete;

    bool add_entry(const std::string& url);
    void remove_entry(const std::string& url);
    bool has_url(const std::string& url) const;
    std::string entry_url(std::size_t index) const;

    void set_event(int event);
    // Announces the current event now; also the timer's callback.
    void announce();
    void reset_tracker(bool for_switch);
    // Random order, then every "udp:" URL before the others.
    void shuffle_udp_first();
    // After a failure was recorded: private tier switch, rotation, retry delay.
    void on_announce_failure();
    void schedule_announce(unsigned seconds);
    // The announce URL of the front entry for its event (build_announce_url);
    // the group tracker's is logged as it is built.
    void build_url(const announce_params_t& params, std::string& url, bool udp_port_form);

    // --- TrackerAnnounceOwner -------------------------------------------
    std::string announce_url() const override;
    int announce_event() const override { return event; }
    void get_announce_params(announce_params_t& params) override;
    // A stop confirmed by any reply, failures counted, and for a good
    // reply the peers delivered, the aliases added, the counts stored and
    // the next announce scheduled.
    void on_announce_reply(const announce_reply_t& reply) override;
    void on_http_error(const Core_HTTPClient::http_result_t& result) override;
    bool on_udp_announce_reply(const udp_tracker_reply_t& reply) override;
    void on_udp_timeout() override;

    // Reply bookkeeping shared by the announces.
    void on_good_reply();      // a parsed non-error reply to a non-stop event
    void on_stop_confirmed();  // any reply to a stop
    // Counts a failure of the front entry, writes its status and error
    // lines, then goes through on_announce_failure.
    void on_failure(const std::wstring& message);

    // Front-entry log lines (carry its id).
    void log_normal(const std::wstring& text) override;
    void log_error(const std::wstring& text);
    void log_warning(const std::wstring& text);
    void log_debug(const std::wstring& text) override;
    // Status line of the front entry: local time, ": ", message.
    void set_status(const std::wstring& message);

    InterfaceTrackerClientCallback* callback() const;
    TrackerTierOwner* owner() const { return owner_; }
    bool is_group_tracker() const;

    std::vector<tracker_entry_t> entries;
    bool is_system = false;
    bool is_hidden = false;
    bool active_in_tracker = false;
    Core_Common::timestamp_manual last_success;
    int event = tracker_event_none;
    Core_Common::timer_handle timer;

    TrackerClientHTTP* http_client() const { return http_; }
    TrackerClientUDP* udp_client() const { return udp_; }

private:
    void announce_http(const std::wstring& prefix);
    // Drops the requests in flight without a callback.
    void abandon_requests();
    // A "failure reason": the first refusal in a row is retried (with the
    // other user agent), a second gives the URL up.
    void on_refusal(const std::wstring& message);

    TrackerTierOwner* owner_;
    TrackerClientHTTP* http_ = nullptr;
    TrackerClientHTTPDummy* http_dummy_ = nullptr;
    TrackerClientUDP* udp_ = nullptr;
};

}  // namespace Core_TrackerClient
