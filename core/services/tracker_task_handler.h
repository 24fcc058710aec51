#pragma once
// What the task tracker adapter needs of its BitTorrent task: the task's
// identity, run state, age and event log, the figures and operations of its
// peer pool, and the byte counts of its piece manager.
#include "core/bittorrent/base/peer_candidate.h"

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
    // Offers an address of a reply, its source set, to the pool.
    virtual void peer_put_into_new(const Core_BitTorrent::peer_candidate_t& peer) = 0;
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
