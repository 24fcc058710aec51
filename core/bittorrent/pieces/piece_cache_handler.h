#pragma once
// What the piece manager needs of the piece cache: storing a received block,
// reading a block or a whole piece, and flushing or dropping a piece's
// cached copy. An implementation holds pieces in memory where its budget
// allows and otherwise goes straight to the task's files and the storage
// thread (PieceCacheDirect does only the latter). Implementations mark the
// slices they stored through PieceCacheOwner::mark_slice_stored (in the
// cache or the files) and keep the piece's cached bit. Called on the GUI
// thread.
#include "core/common/shared_bytes.h"
#include "core/common/vector_buffer.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Core_BitTorrent {

class PieceCacheOwner;
class piece_hash_progress_t;
struct slice_range_t;

class PieceCacheHandler {
public:
    virtual ~PieceCacheHandler() = default;

    // The block lies inside one slice of a partial piece. True when it was
    // stored (and its slice marked): kept in memory, or copied into a write
    // queued on the storage thread (the GUI thread never writes it itself).
    virtual bool store_block(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, const char* data,
                             std::uint32_t length, std::int32_t rank) = 0;
    // Reads [offset, offset + length) of the piece. True on success: `data`
    // then holds the bytes, or stays null when a queued read was allowed and
    // the storage thread will hand the block to the task's peers later.
    virtual bool read(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                      std::int32_t rank, bool queued_allowed,
                      boost::shared_ptr<Core_Common::vector_buffer>& data) = 0;
    // Hands the whole piece's bytes to `use` (to hash them), from the
    // cached copy itself where there is one; true when every byte could be
    // had. This one reads the piece through read().
    using piece_visitor_t = std::function<void(const char* data, std::uint32_t size)>;
    virtual bool visit_piece(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank,
                             const piece_visitor_t& use);
    // The SHA-1 of the whole piece's bytes as visit_piece would show them
    // (`inspect`, when given, sees them first); true when every byte could
    // be had. This one hashes what visit_piece shows.
    virtual bool hash_piece(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank, std::uint8_t digest[20],
                            const piece_visitor_t& inspect);
    // The piece's bytes as they lie in a copy held whole in memory, shared
    // (kept alive and unchanged while `bytes` holds them, whatever becomes
    // of the copy), and the digest computed ahead over them, handed over
    // (the copy keeps none afterwards); any thread may hash them then.
    // False when no copy in memory holds the whole piece; this one has none.
    virtual bool share_piece(PieceCacheOwner& owner, std::int32_t piece, Core_Common::shared_bytes& bytes,
                             std::shared_ptr<piece_hash_progress_t>& ahead);
    // The same for a copy in memory that lacks some of the piece's bytes:
    // its whole block shared (what the copy lacks reads as whatever the
    // block holds there) and, in `in_files`, the ranges whose bytes lie in
    // the files alone, to be read there and laid over the block's. False
    // when there is no copy in memory; this one has none.
    virtual bool share_piece_parts(PieceCacheOwner& owner, std::int32_t piece, Core_Common::shared_bytes& bytes,
                                   std::vector<slice_range_t>& in_files);
    // Writes the piece's unwritten cached slices out through the storage
    // thread; the last write of a final flush says so, and
    // final_write_queued tells whether there was such a write (a piece
    // whose cached slices were all on disk already queues none). True when
    // every write could be queued (or nothing was cached).
    virtual bool flush_piece(PieceCacheOwner& owner, std::int32_t piece, bool final_flush,
                             bool& final_write_queued) = 0;
    // Forgets the piece's cached copy (its cached bits are cleared).
    virtual void drop_piece(PieceCacheOwner& owner, std::int32_t piece) = 0;
};

}  // namespace Core_BitTorrent
