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
#include <vector>

namespace Core_BitTorrent {

class PieceCacheBuffer {
public:
    static constexpr const char* tag = "MemVirtual";

    explicit PieceCacheBuffer(std::uint32_t piece_size);
    ~PieceCacheBuffer();
    PieceCacheBuffer(const PieceCacheBuffer&) = delete;
    PieceCacheBuffer& operator=(const PieceCacheBuffer&) = delete;

    // Memory could be had for the block.
    bool allocated() const { return block_ && block_->data; }
    // The piece's bytes to read (every byte not written since clear() reads
    // as zero); null when no memory could be had.
    const char* data();
    // The piece's bytes to change: a block no write shares any more.
    char* writable_data();
    // The same, for writing [offset, offset + length) only: the bytes outside
    // that range keep what they read as.
    char* writable_range(std::uint32_t offset, std::uint32_t length);
    // [offset, offset + length) of the block, kept alive while held.
    Core_Common::shared_bytes share(std::uint32_t offset, std::uint32_t length);
    // A write still holds the block.
    bool shared() const { return block_ && block_.use_count() > 1; }
    // The piece size it was made for.
    std::uint32_t piece_size() const { return piece_size_; }
    // Makes every byte read as zero (a buffer taken over from another
    // piece). The zeroing is put off, unit by unit, until a unit is read or
    // partly written: a piece downloaded whole overwrites every unit and
    // never pays for it.
    void clear();
    static constexpr std::uint32_t stale_unit = 16384;

    // Bytes held by all buffers alive (whole pages).
    static std::uint64_t total_bytes();

private:
    // A block of its own when the current one is shared; false when no
    // memory could be had. Copies the bytes when asked.
    bool detach(bool keep_bytes);
    // Settles the stale units that [offset, offset + length) touches,
    // zeroing each one unless `replaced` (a write is about to fill the
    // range) and the range covers it whole.
    void settle_range(std::uint32_t offset, std::uint32_t length, bool replaced);

    std::shared_ptr<Core_Common::pool_block> block_;
    std::uint32_t piece_size_;
    // Units of stale_unit bytes still holding another piece's bytes, which
    // must read as zero; empty when none is.
    std::vector<bool> stale_;
    std::size_t stale_count_ = 0;
};

}  // namespace Core_BitTorrent
