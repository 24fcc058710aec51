/*
 * Answers the peer side by forwarding to the one task it refers to, and keeps no state of its own.
 * Two conditions of the task shape the answers: whether its torrent is loaded and whether it has a
 * torrent fetch. Before the load, the piece manager is null, the size is zero and slice cancels
 * are dropped. Without a fetch, metadata and torrent requests coming from peers are dropped.
 */
#include "core/bittorrent/task/peer_task_adapter.h"

#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/task_torrent_fetch_handler.h"

namespace Core_BitTorrent {

const Core_Common::sha1_hash_t& PeerTaskAdapter::info_hash() const { return task_.info_hash(); }

bool PeerTaskAdapter::is_running() const { return task_.state() == task_state_run; }

PieceManage* PeerTaskAdapter::piece_manage() { return task_.torrent_loaded() ? &task_.piece_manage() : nullptr; }

// A fetch handler that is still there once the torrent is loaded does not count.
bool PeerTaskAdapter::is_fetching_metadata() const {
    return task_.torrent_fetch() != nullptr && !task_.torrent_loaded();
}

const std::string& PeerTaskAdapter::metadata() const { return task_.metadata(); }

std::uint64_t PeerTaskAdapter::total_size() const {
    return task_.torrent_loaded() ? task_.piece_manage().total_length() : 0;
}

bool PeerTaskAdapter::is_private() const { return task_.is_private(); }

bool PeerTaskAdapter::peer_exchange_enabled() const { return task_.options().peer_info_exchange_enabled; }

bool PeerTaskAdapter::is_anonymous() const { return task_.options().enable_anonymous; }

bool PeerTaskAdapter::is_restricted() const { return task_.is_restricted(); }

bool PeerTaskAdapter::is_super_seeding() const { return task_.is_super_seeding(); }

bool PeerTaskAdapter::cache_over_limit() const { return task_.cache_over_limit(); }

bool PeerTaskAdapter::cache_below_resume() const { return task_.cache_below_resume(); }

std::int64_t PeerTaskAdapter::elapsed_seconds() const { return task_.elapsed_seconds(); }

void PeerTaskAdapter::debug_info(const std::wstring& text) { task_.debug_info(text); }

void PeerTaskAdapter::on_metadata_received(const std::string& info) {
    if (TaskTorrentFetchHandler* fetch = task_.torrent_fetch()) fetch->on_metadata_received(info);
}

void PeerTaskAdapter::request_torrent_from_peer(std::uint32_t ip, std::uint16_t port) {
    if (TaskTorrentFetchHandler* fetch = task_.torrent_fetch()) fetch->request_from_peer(ip, port);
}

// The offset counts from the start of the whole torrent and is split by the piece length: with
// pieces of 262144 bytes, offset 600000 is piece 2, byte 75712. The length is passed on as given.
void PeerTaskAdapter::cancel_slice_at_p2sp_sources(std::uint64_t offset, std::uint32_t length) {
    if (!task_.torrent_loaded()) return;
    PieceManage& manage = task_.piece_manage();
    const std::uint32_t piece_length = manage.piece_length();
    // A zero length would make the division below undefined.
    if (piece_length == 0) return;
    const auto piece = static_cast<std::int32_t>(offset / piece_length);
    manage.cancel_slice_at_p2sp_sources(piece, static_cast<std::uint32_t>(offset % piece_length), length);
}

}  // namespace Core_BitTorrent
