/*
 * Gives one cached piece a reference-counted block and uses the count to decide whether its bytes
 * may change in place. writable_data() and clear() rely on detach() to leave a block that
 * something else holds too. The process-wide total has its own mutex and changes only when a
 * buffer is made or destroyed.
 */
#include "core/bittorrent/piece_cache_buffer.h"

#include <cstring>
#include <mutex>

namespace Core_BitTorrent {

namespace {

std::mutex g_buffer_lock;
std::uint64_t g_buffer_bytes = 0;

std::uint64_t pages_of(std::uint32_t piece_size) { return Core_Common::pool_block::round_to_pages(piece_size); }

}  // namespace

PieceCacheBuffer::PieceCacheBuffer(std::uint32_t piece_size)
    : block_(std::make_shared<Core_Common::pool_block>(tag, piece_size)), piece_size_(piece_size) {
    std::lock_guard<std::mutex> guard(g_buffer_lock);
    g_buffer_bytes += pages_of(piece_size_);
}

PieceCacheBuffer::~PieceCacheBuffer() {
    std::lock_guard<std::mutex> guard(g_buffer_lock);
    // Takes off the same rounded size the constructor added; detach() swaps blocks of equal size
    // and leaves the total alone.
    g_buffer_bytes -= pages_of(piece_size_);
}

bool PieceCacheBuffer::detach(bool keep_bytes) {
    if (!block_) return false;
    if (block_.use_count() == 1) return block_->data != nullptr;
    // Allocated before the old block is let go, so a failure leaves the buffer on its current
    // block.
    auto own = std::make_shared<Core_Common::pool_block>(tag, piece_size_);
    if (!own->data) return false;
    if (keep_bytes) {
        std::memcpy(own->data, block_->data, piece_size_);
    } else {
        std::memset(own->data, 0, piece_size_);
    }
    block_ = std::move(own);
    return true;
}

char* PieceCacheBuffer::writable_data() { return detach(true) ? block_->data : nullptr; }

Core_Common::shared_bytes PieceCacheBuffer::share(std::uint32_t offset, std::uint32_t length) const {
    if (!block_ || !block_->data) return {};
    // The caller keeps offset + length within the piece size.
    return Core_Common::shared_bytes(block_, block_->data + offset, length);
}

void PieceCacheBuffer::clear() {
    if (block_ && block_.use_count() > 1) {
        detach(false);
        return;
    }
    if (block_ && block_->data) std::memset(block_->data, 0, piece_size_);
}

std::uint64_t PieceCacheBuffer::total_bytes() {
    std::lock_guard<std::mutex> guard(g_buffer_lock);
    return g_buffer_bytes;
}

}  // namespace Core_BitTorrent
