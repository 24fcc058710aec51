#pragma once
// The data block of one piece cache entry: whole pages from the page
// allocator ("MemVirtual"), the piece's size rounded up. Every buffer alive
// counts towards a process-wide total (the crash report and the statistics
// show it).
//
// The block can be shared with queued writes (share()): they hold it until
// they are done, so a flushed piece reaches the storage thread without a
// copy. Changing the bytes while a write still holds them first moves the
// buffer to a block of its own (copy on write), so a queued write always
// writes what was shared.
#include "core/common/pool_block.h"
#include "core/common/shared_bytes.h"

#include <cstdint>
#include <memory>

namespace Core_BitTorrent {

class PieceCacheBuffer {
public:
    static constexpr const char* tag = "MemVirtual";

    explicit PieceCacheBuffer(std::uint32_t piece_size);
    ~PieceCacheBuffer();
    PieceCacheBuffer(const PieceCacheBuffer&) = delete;
    PieceCacheBuffer& operator=(const PieceCacheBuffer&) = delete;

    // The piece's bytes to read; null when no memory could be had.
    const char* data() const { return block_ ? block_->data : nullptr; }
    // The piece's bytes to change: a block no write shares any more.
    char* writable_data();
    // [offset, offset + length) of the block, kept alive while held.
    Core_Common::shared_bytes share(std::uint32_t offset, std::uint32_t length) const;
    // A write still holds the block.
    bool shared() const { return block_ && block_.use_count() > 1; }
    // The piece size it was made for.
    std::uint32_t piece_size() const { return piece_size_; }
    // Zeroes the piece's bytes (a buffer taken over from another piece).
    void clear();

    // Bytes held by all buffers alive (whole pages).
    static std::uint64_t total_bytes();

private:
    // A block of its own when the current one is shared; false when no
    // memory could be had. Copies the bytes when asked.
    bool detach(bool keep_bytes);

    std::shared_ptr<Core_Common::pool_block> block_;
    std::uint32_t piece_size_;
};

}  // namespace Core_BitTorrent
