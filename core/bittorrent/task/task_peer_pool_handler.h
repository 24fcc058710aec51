#pragma once
// What a BitTorrent task asks of its peer pool. The task creates its pool
// through its replaceable factory and keeps it for its whole life; a
// factory that gives nothing leaves the task without a pool, which then
// simply has no peers to tell anything.
#include "core/bittorrent/base/peer_candidate.h"
#include "core/bittorrent/base/task_display_rows.h"
#include "core/bittorrent/task/task_part_factory.h"
#include "core/common/vector_buffer.h"
#include "core/network/wire_records.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Core_Common {
class xml_node_t;
}

namespace Core_BitTorrent {

class BitTorrentPeerPool;
struct piece_verdict_t;

// The byte counters the pool keeps for the current run; the task adds them
// to its totals when it starts, stops and saves its detail file.
struct peer_pool_run_counters_t {
    std::uint64_t data_upload = 0;
    std::uint64_t data_download = 0;
    std::uint64_t error_bytes = 0;    // pieces that failed verification
    std::uint64_t discard_bytes = 0;  // received blocks that were not used
    std::uint64_t p2sp_download = 0;
    std::uint64_t vip_download = 0;
    std::uint64_t webseed_download = 0;
};

class TaskPeerPoolHandler : public task_part_factory<TaskPeerPoolHandler> {
public:
    virtual ~TaskPeerPoolHandler() = default;

    // Sets the started flag, creates the wire groups of the pool and of the
    // task's P2SP client and begins connecting.
    virtual void start() = 0;
    // Clears the started flag, closes every connecting and connected peer,
    // removes both wire groups and cancels the pool's timers.
    virtual void stop() = 0;
    // Forgets every peer, known ones included; bans and strikes stay for
    // their time.
    virtual void peer_clear_all() = 0;
    // After a tracker tier switch closed the live peers: the known addresses
    // are kept and dialled again at once.
    virtual void redial_known_peers() = 0;
    // The "PeerList" element of the detail file: read (taken once per pool)
    // and written.
    virtual void history_peers_load(const Core_Common::xml_node_t& peer_list) = 0;
    virtual void history_peers_save(Core_Common::xml_node_t& peer_list) = 0;
    // Every connected peer is told that the task has the piece (HAVE goes
    // out only when fully_selected) and re-evaluates its interest.
    virtual void announce_have(std::int32_t piece, bool fully_selected) = 0;
    // Idle peers that have the piece ask for it again (it failed).
    virtual void request_piece_from_idle_peers(std::int32_t piece) = 0;
    // The sender with that serial sent bad data into the piece: its address
    // takes a strike, whether it is still connected or gone (banned at the
    // last); a connected sender loses the piece.
    virtual void blame_sender(std::int32_t piece, std::uint32_t serial) = 0;
    // The piece was judged: its connected peers go on parole (a failure of
    // mixed data) or are vouched for (a pass).
    virtual void on_piece_verdict(std::int32_t piece, const piece_verdict_t& verdict) = 0;
    // A queued read finished: every peer is offered the block (data null:
    // the read failed).
    virtual void on_block_read(std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                               const boost::shared_ptr<Core_Common::vector_buffer>& data) = 0;
    // The task's wanted pieces changed: peers recompute their interest.
    virtual void on_wanted_pieces_changed() = 0;
    // Rate limits of the pool's wire group, bytes per second (0: none).
    virtual void set_wire_group_limits(std::uint32_t upload, std::uint32_t download) = 0;
    // The running counters; the task adds failed and discarded bytes and
    // takes the counters over (reset) at every start.
    virtual peer_pool_run_counters_t& run_counters() = 0;
    // What the pool's peers moved during the current run (its wire group).
    virtual Core_Wire::wire_stat_t get_transfer_stats() const = 0;

    // What the task's tracker adapter asks of the pool.
    // Every peer the pool knows, all its lists together.
    virtual std::size_t peer_count() const = 0;
    // Offers a new candidate address with a new serial number.
    virtual void peer_put_into_new(const peer_candidate_t& peer) = 0;
    // Closes every connecting and connected peer.
    virtual void close_all_peers() = 0;

    // What the task's status snapshot and display lists show of the pool.
    virtual peer_pool_figures_t peer_figures() const = 0;
    virtual void get_connected_peers(std::vector<peer_info_t>& rows) const = 0;
    virtual void get_connecting_peers(std::vector<peer_info_t>& rows) const = 0;
    virtual void get_known_peers(std::vector<peer_info_t>& rows) const = 0;
    // At every start: what earlier runs downloaded and uploaded, and the
    // task's own minimum upload rate (0: the options' rate), for the choke
    // round's share-ratio rule.
    virtual void set_earlier_totals(std::uint64_t downloaded, std::uint64_t uploaded,
                                    std::uint32_t upload_rate_min) = 0;

    // The peers' pool itself, through which the task's extra-source client
    // picks and gives back ranges, stores their slices and counts their
    // bytes; null when no such pool stands behind this handler.
    virtual BitTorrentPeerPool* bittorrent_peer_pool() const = 0;

};

}  // namespace Core_BitTorrent
