#include "core/bittorrent/pieces/piece_cache_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace Core_BitTorrent {

namespace {

std::mutex g_buffer_lock;
std::uint64_t g_buffer_bytes = 0;

std::uint64_t pages_of(std::uint32_t piece_size) { return Core_Common::pool_block::round_to_pages(piece_size); }

}  // namespace

PieceCacheBuffer::PieceCacheBuffer(std::uint32_t piece_size)
    : block_(std::make_shared<Core_Common::pool_block>(tag, piece_size, Core_Common::pool_fill_enum::any)),
      piece_size_(piece_size) {
    // A block another buffer freed holds its bytes: they are zeroed unit by
    // unit as they are read or partly written, like those of a buffer taken
    // over, and a piece downloaded whole never pays for them.
    if (!block_->zero) clear();
    {
        std::lock_guard<std::mutex> guard(g_buffer_lock);
        g_buffer_bytes += pages_of(piece_size_);
    }
}

PieceCacheBuffer::~PieceCacheBuffer() {
    std::lock_guard<std::mutex> guard(g_buffer_lock);
    g_buffer_bytes -= pages_of(piece_size_);
}

bool PieceCacheBuffer::detach(bool keep_bytes) {
    if (!block_) return false;
    if (block_.use_count() == 1) return block_->data != nullptr;
    auto own = std::make_shared<Core_Common::pool_block>(tag, piece_size_, Core_Common::pool_fill_enum::any);
    if (!own->data) return false;
    // Copied bytes keep what they read as (stale units stay stale); without
    // them, every byte reads as zero: at once from a fresh block, as the
    // units are settled from a reused one.
    if (keep_bytes) std::memcpy(own->data, block_->data, piece_size_);
    const bool zero = own->zero;
    block_ = std::move(own);
    if (!keep_bytes) {
        stale_.clear();
        stale_count_ = 0;
        if (!zero) clear();
    }
    return true;
}

void PieceCacheBuffer::settle_range(std::uint32_t offset, std::uint32_t length, bool replaced) {
    if (stale_count_ == 0 || length == 0 || !allocated()) return;
    const std::size_t end = std::min<std::size_t>(std::size_t{offset} + length, piece_size_);
    for (std::size_t unit = offset / stale_unit; unit * stale_unit < end && stale_count_ != 0; ++unit) {
        if (!stale_[unit]) continue;
        const std::size_t unit_begin = unit * stale_unit;
        const std::size_t unit_end = std::min<std::size_t>(unit_begin + stale_unit, piece_size_);
        // A unit the write covers whole needs no zeroing; one covered in
        // part keeps zeros around the write.
        if (!replaced || unit_begin < offset || unit_end > end)
            std::memset(block_->data + unit_begin, 0, unit_end - unit_begin);
        stale_[unit] = false;
        if (--stale_count_ == 0) stale_.clear();
    }
}

const char* PieceCacheBuffer::data() {
    settle_range(0, piece_size_, false);
    return block_ ? block_->data : nullptr;
}

char* PieceCacheBuffer::writable_data() {
    if (!detach(true)) return nullptr;
    settle_range(0, piece_size_, false);
    return block_->data;
}

char* PieceCacheBuffer::writable_range(std::uint32_t offset, std::uint32_t length) {
    if (!detach(true)) return nullptr;
    settle_range(offset, length, true);
    return block_->data;
}

Core_Common::shared_bytes PieceCacheBuffer::share(std::uint32_t offset, std::uint32_t length) {
    if (!allocated()) return {};
    settle_range(offset, length, false);
    return Core_Common::shared_bytes(block_, block_->data + offset, length);
}

void PieceCacheBuffer::clear() {
    if (block_ && block_.use_count() > 1) {
        detach(false);
        return;
    }
    if (!allocated()) return;
    stale_.assign((std::size_t{piece_size_} + stale_unit - 1) / stale_unit, true);
    stale_count_ = stale_.size();
}

std::uint64_t PieceCacheBuffer::total_bytes() {
    std::lock_guard<std::mutex> guard(g_buffer_lock);
    return g_buffer_bytes;
}

}  // namespace Core_BitTorrent
