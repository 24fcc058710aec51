#pragma once
// A BitTorrent task as the tracker adapter sees it, for tests: figures the
// test sets, a real event log, and a record of the candidates offered to
// its peer pool and of the pool operations called.
#include "core/bittorrent/base/task_event_log.h"
#include "core/common/ip_address.h"
#include "core/services/tracker_task_handler.h"

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace qv_test {

using Core_BitTorrent::TaskEventLog;

class FakeTask : public Core_BitTorrent::TrackerTaskHandler {
public:
    void get_info_hash(std::uint8_t out[20]) const override { std::memset(out, 0x5A, 20); }
    bool is_running() const override { return running; }
    std::int64_t elapsed_seconds() const override { return elapsed; }
    TaskEventLog& event_log() override { return log; }
    std::size_t peer_count() const override { return known; }
    std::uint64_t peer_uploaded() const override { return uploaded; }
    std::uint64_t peer_downloaded() const override { return pool_downloaded; }
    void peer_put_into_new(const Core_BitTorrent::peer_candidate_t& peer) override {
        candidates.emplace_back(Core_Common::ip_to_string(peer.ip), peer.port, peer.source, peer.from_group_tracker);
    }
    void close_all_peers() override { calls += "close;"; }
    void redial_known_peers() override { calls += "redial;"; }
    std::uint64_t piece_downloaded() const override { return pieces_downloaded; }
    std::uint64_t bytes_left() const override { return left; }

    bool running = true;
    std::int64_t elapsed = 0;
    std::size_t known = 0;
    std::uint64_t uploaded = 0, pool_downloaded = 0, pieces_downloaded = 0, left = 0;
    TaskEventLog log;
    std::vector<std::tuple<std::string, std::uint16_t, int, bool>> candidates;
    std::string calls;
};

}  // namespace qv_test
