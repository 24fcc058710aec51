#pragma once
// The peer pool a real BitTorrent task works with: a BitTorrentPeerPool that
// reaches the task through a PeerTaskAdapter, seen by the task as its
// TaskPeerPoolHandler and by incoming handshakes as the task that takes the
// new peer. Installing the factory also lets incoming connections find their
// running task in the task map. GUI thread only.
#include "core/bittorrent/protocol/handshake_task_handler.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"

#include <memory>

namespace Core_BitTorrent {

class BitTorrentPeerPool;
class BitTorrentTask;
class PeerTaskAdapter;

class TaskPeerPool : public TaskPeerPoolHandler, public HandshakeTaskHandler {
public:
    explicit TaskPeerPool(BitTorrentTask& task);
    ~TaskPeerPool() override;

    // Every task made afterwards gets (or, false, goes without) this pool,
    // and incoming handshakes look their task up in the task map (or find
    // none).
    static void install_factory(bool installed);

    BitTorrentPeerPool& pool() { return *pool_; }

    // --- TaskPeerPoolHandler -------------------------------------------------
    void start() override;
    void stop() override;
    void peer_clear_all() override;
    void redial_known_peers() override;
    void history_peers_load(const Core_Common::xml_node_t& peer_list) override;
    void history_peers_save(Core_Common::xml_node_t& peer_list) override;
    void announce_have(std::int32_t piece, bool fully_selected) override;
    void request_piece_from_idle_peers(std::int32_t piece) override;
    void blame_sender(std::int32_t piece, std::uint32_t serial) override;
    void on_piece_verdict(std::int32_t piece, const piece_verdict_t& verdict) override;
    void on_block_read(std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                       const boost::shared_ptr<Core_Common::vector_buffer>& data) override;
    void on_wanted_pieces_changed() override;
    void set_wire_group_limits(std::uint32_t upload, std::uint32_t download) override;
    peer_pool_run_counters_t& run_counters() override;
    Core_Wire::wire_stat_t get_transfer_stats() const override;
    std::size_t peer_count() const override;
    void peer_put_into_new(const peer_candidate_t& peer) override;
    void close_all_peers() override;
    peer_pool_figures_t peer_figures() const override;
    void get_connected_peers(std::vector<peer_info_t>& rows) const override;
    void get_connecting_peers(std::vector<peer_info_t>& rows) const override;
    void get_known_peers(std::vector<peer_info_t>& rows) const override;
    void set_earlier_totals(std::uint64_t downloaded, std::uint64_t uploaded, std::uint32_t upload_rate_min) override;
    BitTorrentPeerPool* bittorrent_peer_pool() const override { return pool_.get(); }

    // --- HandshakeTaskHandler ------------------------------------------------
    bool is_running() const override;
    HandshakePeerHandler* accept_incoming_peer(BitTorrentProtocolHandshake& connection, const std::uint8_t* peer_id,
                                               std::uint32_t ip, std::uint16_t port, bool long_padding) override;

private:
    std::unique_ptr<PeerTaskAdapter> task_handler_;
    std::unique_ptr<BitTorrentPeerPool> pool_;
    peer_pool_run_counters_t counters_;
    // The pool's byte totals already added to the run counters.
    std::uint64_t counted_download_ = 0;
    std::uint64_t counted_upload_ = 0;
    std::uint64_t counted_p2sp_ = 0;
    std::uint64_t counted_vip_ = 0;
    std::uint64_t counted_web_seed_ = 0;
};

}  // namespace Core_BitTorrent
