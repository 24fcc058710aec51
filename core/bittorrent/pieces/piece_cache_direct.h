#pragma once
// The piece cache switched off: blocks are queued as writes on the storage
// thread (a copy each, packed into shared slabs), reads for uploading are queued there too (or read
// at once when a queued read is not allowed), and no piece ever has a
// cached copy to flush.
#include "core/bittorrent/pieces/piece_cache_handler.h"
#include "core/common/shared_bytes.h"
#include "core/common/shared_copy_slab.h"

namespace Core_BitTorrent {

class StorageThread;

class PieceCacheDirect : public PieceCacheHandler {
public:
    explicit PieceCacheDirect(StorageThread& storage_thread)
        : storage_thread_(storage_thread), block_copies_(block_copy_tag) {}

    bool store_block(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, const char* data,
                     std::uint32_t length, std::int32_t rank) override;
    bool read(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
              std::int32_t rank, bool queued_allowed, boost::shared_ptr<Core_Common::vector_buffer>& data) override;
    bool flush_piece(PieceCacheOwner& owner, std::int32_t piece, bool final_flush, bool& final_write_queued) override;
    void drop_piece(PieceCacheOwner& owner, std::int32_t piece) override;

    // A copy of a received block of its own for its queued write (the
    // caller's bytes are gone after the call); on the thread that stores
    // blocks.
    Core_Common::shared_bytes copy_block(const char* data, std::uint32_t length);
    // Queues the write of `bytes` at `offset` within the piece on the
    // storage thread (sharing the bytes' owner); `final_write` for the last
    // write of a piece's final flush.
    void queue_write(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset,
                     const Core_Common::shared_bytes& bytes, bool final_write);
    // Queues the read of [begin, begin + length) of the piece on the storage
    // thread; `loaded` (may be empty) takes the bytes before the task does.
    void queue_read(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                    std::function<void(const boost::shared_ptr<Core_Common::vector_buffer>&)> loaded = {});

private:
    static constexpr const char* block_copy_tag = "PieceCacheDirect::block_copies";

    StorageThread& storage_thread_;
    Core_Common::SharedCopySlab block_copies_;
};

}  // namespace Core_BitTorrent
