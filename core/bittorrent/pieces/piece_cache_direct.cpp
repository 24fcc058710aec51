/*
 * Turns a range within a piece into a place in the task's stream and passes it to the storage
 * thread, holding no piece in memory itself. A received block is copied, queued as a write and
 * then marked as lying in the files; a read becomes a queued request or is done at once into a
 * fresh buffer. With nothing cached, a flush has no work and a drop just has the owner clear its
 * marks.
 */
#include "core/bittorrent/pieces/piece_cache_direct.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_cache_owner.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/storage/storage_thread.h"

#include <boost/make_shared.hpp>

namespace Core_BitTorrent {

bool PieceCacheDirect::store_block(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset,
                                   const char* data, std::uint32_t length, std::int32_t) {
    // A copy goes to the storage thread; see PieceCache::store_block.
    queue_write(owner, piece, offset, copy_block(data, length), false);
    // The mark is set once the write is queued, so a slice can count as kept in the files before
    // its bytes have reached them.
    owner.mark_slice_stored(piece, offset, length, slice_store_files);
    return true;
}

Core_Common::shared_bytes PieceCacheDirect::copy_block(const char* data, std::uint32_t length) {
    return block_copies_.copy(data, length);
}

void PieceCacheDirect::queue_write(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset,
                                   const Core_Common::shared_bytes& bytes, bool final_write) {
    storage_write_request_t request;
    request.storage = &owner.storage();
    // The sum is made in 64 bits: a piece starting at 5242880000 and a block at 16384 in it give
    // 5242896384, more than 32 bits hold.
    request.offset = owner.piece_offset(piece) + offset;
    request.length = static_cast<std::uint32_t>(bytes.size());
    request.verify = global_options().disk.verify_writes;
    request.data = bytes;
    request.piece = piece;
    request.final_write = final_write;
    storage_thread_.post_write(std::move(request));
}

void PieceCacheDirect::queue_read(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t begin,
                                  std::uint32_t length,
                                  std::function<void(const boost::shared_ptr<Core_Common::vector_buffer>&)> loaded) {
    storage_read_request_t request;
    request.storage = &owner.storage();
    request.piece = piece;
    request.begin = begin;
    request.length = length;
    request.offset = owner.piece_offset(piece) + begin;
    request.loaded = std::move(loaded);
    storage_thread_.post_read(request);
}

bool PieceCacheDirect::read(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                            std::int32_t, bool queued_allowed, boost::shared_ptr<Core_Common::vector_buffer>& data) {
    // Null together with true means the block comes later, so a buffer left over from an earlier
    // call must not stay here.
    data.reset();
    if (queued_allowed) {
        queue_read(owner, piece, offset, length);
        return true;
    }
    auto bytes = boost::make_shared<Core_Common::vector_buffer>(length);
    bool all_skipped = false;
    if (!owner.storage().read_range(bytes->data(), owner.piece_offset(piece) + offset, length, false, all_skipped)) {
        return false;
    }
    // Handed over after the read succeeded, so a failed read leaves the caller with null.
    data = bytes;
    return true;
}

bool PieceCacheDirect::flush_piece(PieceCacheOwner&, std::int32_t, bool, bool& final_write_queued) {
    final_write_queued = false;
    return true;
}

void PieceCacheDirect::drop_piece(PieceCacheOwner& owner, std::int32_t piece) {
    if (!owner.valid_piece(piece)) return;
    owner.forget_cached_copy(piece);
}

}  // namespace Core_BitTorrent
