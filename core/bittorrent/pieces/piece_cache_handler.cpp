/*
 * Supplies default ways to go over a whole piece, built on the read() of the implementation:
 * hash_piece goes through visit_piece, which reads the piece and shows it in one call. Overriding
 * visit_piece therefore changes what gets hashed as well. The two sharing calls answer false and
 * leave their outputs untouched.
 */
#include "core/bittorrent/pieces/piece_cache_handler.h"

#include "core/bittorrent/pieces/piece_cache_owner.h"
#include "core/common/digest.h"

namespace Core_BitTorrent {

bool PieceCacheHandler::visit_piece(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank,
                                    const piece_visitor_t& use) {
    boost::shared_ptr<Core_Common::vector_buffer> data;
    const std::uint32_t size = owner.piece_size(piece);
    // A queued read is ruled out because the bytes are needed before this returns. A null buffer
    // or one of another size counts as failure, and `use` is not called.
    if (!read(owner, piece, 0, size, rank, false, data) || !data || data->size() != size) return false;
    use(data->data(), size);
    return true;
}

bool PieceCacheHandler::hash_piece(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank,
                                   std::uint8_t digest[20], const piece_visitor_t& inspect) {
    return visit_piece(owner, piece, rank, [&](const char* data, std::uint32_t size) {
        if (inspect) inspect(data, size);
        Core_Common::sha1_digest(data, size, digest, false);
    });
}

bool PieceCacheHandler::share_piece(PieceCacheOwner&, std::int32_t, Core_Common::shared_bytes&,
                                    std::shared_ptr<piece_hash_progress_t>&) {
    return false;
}

bool PieceCacheHandler::share_piece_parts(PieceCacheOwner&, std::int32_t, Core_Common::shared_bytes&,
                                          std::vector<slice_range_t>&) {
    return false;
}

}  // namespace Core_BitTorrent
