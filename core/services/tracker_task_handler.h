#pragma once
// What the task tracker adapter needs of its BitTorrent task: the task's
// identity, run state, age and event log, the figures and operations of its
// peer pool, and the byte counts of its piece manager.
#include <cstddef>
#include <cstdint>
#include <string>

namespace Core_BitTorrent {

class TaskEventLog;

class TrackerTaskHandler {
public:
    virtual ~TrackerTaskHandler() = default;

    // The task.
    virtual void get_info_hash(std::uint8_t out[20]) const = 0;
    // True while the task's engine state is RUN.
    virtual bool is_running() const = 0;
    // Seconds the task has been running.
    virtual std::int64_t elapsed_seconds() const = 0;
    virtual TaskEventLog& event_log() = 0;

    // Its peer pool.
    // Every peer the pool knows, all its lists together.
    virtual std::size_t peer_count() const = 0;
    virtual std::uint64_t peer_uploaded() const = 0;
    virtual std::uint64_t peer_downloaded() const = 0;
    // Offers a new candidate address (IPv4, network order, as the tracker
    // sent it) with its source (peer-pool numbering), a serial and the
    // group-tracker flag.
    virtual void peer_put_into_new(std::uint32_t ip, std::uint16_t port, int source, int serial,
                                   bool from_group_tracker) = 0;
    virtual void close_all_peers() = 0;
    // The addresses the pool knows (and its bans) are kept and dialled
    // again at once.
    virtual void redial_known_peers() = 0;

    // Its piece manager.
    virtual std::uint64_t piece_downloaded() const = 0;
    // Bytes of wanted pieces not yet present.
    virtual std::uint64_t bytes_left() const = 0;
};

}  // namespace Core_BitTorrent
