/*
 * Joins one task to its peer pool. Calls from the task are passed on to the owned
 * BitTorrentPeerPool, which reaches back through the PeerTaskAdapter it was built on. An incoming
 * handshake takes another way in: the installed lookup finds the task by info hash, and that
 * task's pool accepts the connection. The only state kept here beside the two objects is the run's
 * byte counters, brought up to date whenever they are asked for.
 */
#include "core/bittorrent/task/task_peer_pool.h"

#include "core/bittorrent/peer/bittorrent_peer_pool.h"
#include "core/bittorrent/peer/task_peer_rows.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/bittorrent_task_map.h"
#include "core/bittorrent/task/peer_task_adapter.h"
#include "core/network/wire_group_pool.h"

namespace Core_BitTorrent {
namespace {

// Incoming handshakes find the running task of their info hash, and its pool
// takes the peer.
class TaskMapHandshakeLookup : public HandshakeTaskLookup {
public:
    HandshakeTaskHandler* find_task(const std::uint8_t* info_hash) override {
        Core_Common::sha1_hash_t hash;
        hash.assign(info_hash);
        BitTorrentTask* task = task_map_find(hash);
        // The cast crosses from the task's pool interface to the handshake one, which only
        // TaskPeerPool joins here; a task without a pool, or with another kind of pool, is
        // answered with null like an unknown hash.
        return task ? dynamic_cast<TaskPeerPool*>(task->peer_pool()) : nullptr;
    }
};

// Static, because the handshake side keeps a plain pointer to it; its address also tells whether
// the installed lookup is this one.
TaskMapHandshakeLookup g_lookup;

// The part of a running total that was not counted yet.
std::uint64_t take_new(std::uint64_t total, std::uint64_t& counted) {
    // A total below what was counted has started over, so all of it is new: with 700 counted, a
    // total of 1000 gives 300, and a later total of 200 gives 200 rather than a wrapped
    // difference.
    const std::uint64_t delta = total >= counted ? total - counted : total;
    counted = total;
    return delta;
}

}  // namespace

// The pool is built on a reference to the adapter, so the adapter must stay declared before the
// pool in the class: members are initialized in declaration order, whatever the order written
// here.
TaskPeerPool::TaskPeerPool(BitTorrentTask& task)
    : task_handler_(std::make_unique<PeerTaskAdapter>(task)),
      pool_(std::make_unique<BitTorrentPeerPool>(*task_handler_)) {}

// The pool closes its peers while the task handler it reaches still exists.
TaskPeerPool::~TaskPeerPool() { pool_.reset(); }

void TaskPeerPool::install_factory(bool installed) {
    if (installed) {
        TaskPeerPoolHandler::set_factory(
            [](BitTorrentTask& task) -> std::unique_ptr<TaskPeerPoolHandler> { return std::make_unique<TaskPeerPool>(task); });
        set_handshake_task_lookup(&g_lookup);
    } else {
        TaskPeerPoolHandler::set_factory({});
        // Only our own lookup is taken out; one that somebody else installed since then stays.
        if (handshake_task_lookup() == &g_lookup) set_handshake_task_lookup(nullptr);
    }
}

void TaskPeerPool::start() { pool_->start(); }

void TaskPeerPool::stop() {
    pool_->close_all_peers();
    pool_->stop();
}

void TaskPeerPool::peer_clear_all() { pool_->peer_clear_all(); }

void TaskPeerPool::redial_known_peers() { pool_->redial_known_peers(); }

void TaskPeerPool::history_peers_load(const Core_Common::xml_node_t& peer_list) { pool_->history_peers_load(peer_list); }

void TaskPeerPool::history_peers_save(Core_Common::xml_node_t& peer_list) { pool_->history_peers_save(peer_list); }

void TaskPeerPool::announce_have(std::int32_t piece, bool fully_selected) { pool_->announce_have(piece, fully_selected); }

void TaskPeerPool::request_piece_from_idle_peers(std::int32_t piece) {
    // A negative index would turn into a huge unsigned one (-1 into 4294967295), so it is dropped
    // here.
    if (piece >= 0) pool_->request_piece_from_idle_peers(static_cast<std::uint32_t>(piece));
}

void TaskPeerPool::blame_sender(std::int32_t piece, std::uint32_t serial) {
    if (piece >= 0) pool_->blame_sender(static_cast<std::uint32_t>(piece), serial);
}

// The piece index is not passed on; the pool works from the verdict record alone.
void TaskPeerPool::on_piece_verdict(std::int32_t, const piece_verdict_t& verdict) {
    pool_->on_piece_verdict(verdict);
}

void TaskPeerPool::on_block_read(std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                                 const boost::shared_ptr<Core_Common::vector_buffer>& data) {
    if (piece >= 0) pool_->on_block_read(static_cast<std::uint32_t>(piece), begin, length, data);
}

void TaskPeerPool::on_wanted_pieces_changed() { pool_->on_wanted_pieces_changed(); }

void TaskPeerPool::set_wire_group_limits(std::uint32_t upload, std::uint32_t download) {
    // The order matters: upload is element 0 and download element 1.
    const std::uint32_t limits[2] = {upload, download};
    Core_Wire::WireGroupPool::set_group_limits(pool_->group_id(), limits);
}

// Returns the live record, not a copy, so the task can add to it and reset it. The counted_ marks
// lie outside the record and survive a reset, which keeps bytes of an earlier run from being added
// again. Failed and discarded bytes are not touched here.
peer_pool_run_counters_t& TaskPeerPool::run_counters() {
    // The task resets the record at every start; only what the pool moved
    // since the last look is added.
    counters_.data_download += take_new(pool_->downloaded(), counted_download_);
    counters_.data_upload += take_new(pool_->uploaded(), counted_upload_);
    counters_.p2sp_download += take_new(pool_->p2sp_downloaded(), counted_p2sp_);
    counters_.vip_download += take_new(pool_->vip_downloaded(), counted_vip_);
    counters_.webseed_download += take_new(pool_->web_seed_downloaded(), counted_web_seed_);
    return counters_;
}

Core_Wire::wire_stat_t TaskPeerPool::get_transfer_stats() const { return pool_->get_transfer_stats(); }

std::size_t TaskPeerPool::peer_count() const { return pool_->peer_count(); }

void TaskPeerPool::peer_put_into_new(const peer_candidate_t& peer) {
    pool_->peer_put_into_new(peer);
}

void TaskPeerPool::close_all_peers() { pool_->close_all_peers(); }

peer_pool_figures_t TaskPeerPool::peer_figures() const { return peer_pool_figures(*pool_); }

void TaskPeerPool::get_connected_peers(std::vector<peer_info_t>& rows) const { connected_peer_rows(*pool_, rows); }

void TaskPeerPool::get_connecting_peers(std::vector<peer_info_t>& rows) const { connecting_peer_rows(*pool_, rows); }

void TaskPeerPool::get_known_peers(std::vector<peer_info_t>& rows) const { known_peer_rows(*pool_, rows); }

void TaskPeerPool::set_earlier_totals(std::uint64_t downloaded, std::uint64_t uploaded,
                                      std::uint32_t upload_rate_min) {
    pool_->set_earlier_transfers(downloaded, uploaded);
    pool_->set_upload_rate_min(upload_rate_min);
}

// Answered by the adapter, thus from the task's side and not from the pool's own started flag.
bool TaskPeerPool::is_running() const { return task_handler_->is_running(); }

HandshakePeerHandler* TaskPeerPool::accept_incoming_peer(BitTorrentProtocolHandshake& connection,
                                                         const std::uint8_t* peer_id, std::uint32_t ip,
                                                         std::uint16_t port, bool long_padding) {
    return pool_->create_incoming_peer(connection, peer_id, ip, port, long_padding);
}

}  // namespace Core_BitTorrent
