#pragma once
// The BitTorrent task as its peer pool and peers see it: every question of
// the peer side is answered from the task, and what the peers learn about
// the task's .torrent goes to the task's torrent fetch while it has one.
#include "core/bittorrent/peer/peer_task_handler.h"

namespace Core_BitTorrent {

class BitTorrentTask;

class PeerTaskAdapter : public PeerTaskHandler {
public:
    explicit PeerTaskAdapter(BitTorrentTask& task) : task_(task) {}

    const Core_Common::sha1_hash_t& info_hash() const override;
    bool is_running() const override;
    // Null until the task's torrent is loaded (its pieces are laid out).
    PieceManage* piece_manage() override;
    bool is_fetching_metadata() const override;
    const std::string& metadata() const override;
    std::uint64_t total_size() const override;
    bool is_private() const override;
    bool peer_exchange_enabled() const override;
    bool is_anonymous() const override;
    bool is_restricted() const override;
    bool is_super_seeding() const override;
    bool cache_over_limit() const override;
    bool cache_below_resume() const override;
    std::int64_t elapsed_seconds() const override;
    void debug_info(const std::wstring& text) override;
    void on_metadata_received(const std::string& info) override;
    void request_torrent_from_peer(std::uint32_t ip, std::uint16_t port) override;
    void cancel_slice_at_p2sp_sources(std::uint64_t offset, std::uint32_t length) override;

private:
    BitTorrentTask& task_;
};

}  // namespace Core_BitTorrent
