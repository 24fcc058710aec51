// The peer pool's hooks for the task's extra sources: ranges of the same
// piece scheduler the peers use, the storing of what the sources received
// and their byte meters.
#include "core/bittorrent/peer/bittorrent_peer_pool.h"

#include "core/bittorrent/sources/p2sp_client.h"
#include "core/bittorrent/peer/peer_task_handler.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_slice_manage.h"

namespace Core_BitTorrent {

// Without a piece manager the field is left as the caller passed it.
void BitTorrentPeerPool::mark_range_pieces(std::uint64_t offset, std::uint64_t length, BitField& field) const {
    if (PieceManage* manage = piece_manage()) manage->mark_range_pieces(offset, length, field);
}

bool BitTorrentPeerPool::pick_p2sp_range(const CFileEntry& file, std::uint32_t source, const BitField& have,
                                         bool small, const PieceManage::p2sp_range_requested_func_type& skip,
                                         std::uint64_t& offset, std::uint32_t& length, std::int32_t& piece) {
    // The outputs are reset before anything can refuse, so a restricted task or one without a
    // piece manager hands back an empty range at offset 0 and piece -1, not the caller's old
    // values.
    offset = 0;
    length = 0;
    piece = -1;
    PieceManage* manage = piece_manage();
    if (!manage || task_.is_restricted()) return false;
    std::int32_t current = -1;
    return manage->pick_p2sp_range(file, source, have, small, skip, current, offset, length, piece);
}

void BitTorrentPeerPool::cancel_p2sp_range(std::uint64_t offset, std::uint32_t length, std::uint32_t source) {
    PieceManage* manage = piece_manage();
    // The piece is offered to the peers only when the piece manager reports true for the cancel.
    // It is looked up from the range's first byte, and offer_freed_piece puts the offer off until
    // the current event is over.
    if (manage && manage->cancel_p2sp_range(offset, length, source))
        offer_freed_piece(static_cast<std::uint32_t>(manage->piece_of_offset(offset)));
}

bool BitTorrentPeerPool::save_p2sp_slice_verdict_later(const char* data, std::uint64_t offset, std::uint32_t length,
                                                       std::uint32_t source, bool& flag, bool& verdict_pending,
                                                       const p2sp_verdict_callback_t& later) {
    // Set before the first refusal, so a task that stores nothing returns false with the flag true
    // and no verdict pending; the callback is not called on that path.
    flag = true;
    verdict_pending = false;
    PieceManage* manage = piece_manage();
    if (!manage || task_.is_restricted()) return false;
    // With no piece length, or an offset at or past the end, there is no piece to look up, so the
    // piece manager answers alone and fills the flag itself. The callback is not handed on here.
    if (manage->piece_length() == 0 || offset >= manage->total_length()) {
        return manage->save_slice(source, offset, length, data, flag);
    }
    // Whether the piece's data came from this source alone is known only
    // before the save: a failed piece loses its record.
    const std::int32_t piece = manage->piece_of_offset(offset);
    const bool alone = manage->only_source_of(piece, source_kind_p2sp, source);
    PieceManageData::piece_verdict_callback_t told;
    if (later) {
        // Both values are captured by copy because the verdict may come after this call has
        // returned. When no callback was given, told stays empty.
        told = [alone, later](int result) {
            if (result == save_block_verified) {
                later(p2sp_verdict_passed);
            } else if (result == save_block_hash_failed) {
                // The answer taken before the save decides the blame: a source that supplied the
                // whole failed piece is told so, while one that shared it with others gets the
                // shared verdict.
                later(alone ? p2sp_verdict_failed_alone : p2sp_verdict_failed_shared);
            } else {
                later(p2sp_verdict_none);
            }
        };
    }
    // Takes save_slice's own flag apart from the caller's, which has another meaning here and is
    // set below from alone or from the piece's state.
    bool still_requested = false;
    const bool stored = manage->save_slice(source, offset, length, data, still_requested, told, &verdict_pending);
    if (!stored) {
        // Inverted on purpose: true means that others contributed too, so a source that was alone
        // gets false.
        flag = !alone;
        return false;
    }
    // A piece whose every slice arrived leaves the slice records.
    flag = !manage->is_partial(piece);
    return true;
}

void BitTorrentPeerPool::count_p2sp_download(int kind, std::uint32_t bytes, bool over_udp) {
    // The counters overlap and must not be summed: 1000 bytes from a web seed over UDP add 1000 to
    // the total, to the web seed count and to the UDP count.
    p2sp_downloaded_ += bytes;
    if (kind == p2sp_source_web_seed) web_seed_downloaded_ += bytes;
    if (kind == p2sp_source_vip_mirror) vip_downloaded_ += bytes;
    if (over_udp) {
        udp_download_meter_.add(bytes);
        udp_downloaded_ += bytes;
    }
}

}  // namespace Core_BitTorrent
