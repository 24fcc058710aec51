#pragma once
// What the HTTP and UDP announces need of the tier that owns them: the URL
// and event to announce, the task's figures, the tier's log, and where the
// read replies and the failures go. TrackerClient implements it; the
// announces see no more of their tier than this.
#include "core/network/http_result.h"
#include "core/services/tracker_records.h"

#include <string>

namespace Core_TrackerClient {

struct announce_reply_t;
struct udp_tracker_reply_t;

class TrackerAnnounceOwner {
public:
    // The tier's front URL; empty when the tier has none.
    virtual std::string announce_url() const = 0;
    // tracker_event_enum.
    virtual int announce_event() const = 0;
    // The task's figures, the 20-byte fields and the local address zeroed
    // first.
    virtual void get_announce_params(announce_params_t& params) = 0;
    // Log lines of the front entry.
    virtual void log_normal(const std::wstring& text) = 0;
    virtual void log_debug(const std::wstring& text) = 0;

    // An HTTP reply, read.
    virtual void on_announce_reply(const announce_reply_t& reply) = 0;
    // A transport or status failure of the HTTP announce.
    virtual void on_http_error(const Core_HTTPClient::http_result_t& result) = 0;
    // A UDP announce reply of the client's transaction; true when accepted.
    virtual bool on_udp_announce_reply(const udp_tracker_reply_t& reply) = 0;
    // The UDP reply timer ran out: the tracker did not answer.
    virtual void on_udp_timeout() = 0;

protected:
    TrackerAnnounceOwner() = default;
    ~TrackerAnnounceOwner() = default;
    TrackerAnnounceOwner(const TrackerAnnounceOwner&) = delete;
    TrackerAnnounceOwner& operator=(const TrackerAnnounceOwner&) = delete;
};

}  // namespace Core_TrackerClient
