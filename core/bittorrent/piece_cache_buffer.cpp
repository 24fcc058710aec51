#include "core/bittorrent/piece_cache_buffer.h"

#include <cstring>
#include <mutex>

namespace Core_BitTorrent {

namespace {

std::mutex g_buffer_lock;
std::uint64_t g_buffer_bytes = 0;

}  // namespace

PieceCacheBuffer::PieceCacheBuffer(std::uint32_t piece_size) : block_(tag, piece_size), piece_size_(piece_size) {
    std::lock_guard<std::mutex> guard(g_buffer_lock);
    g_buffer_bytes += block_.size;
}

PieceCacheBuffer::~PieceCacheBuffer() {
    std::lock_guard<std::mutex> guard(g_buffer_lock);
    g_buffer_bytes -= block_.size;
}

void PieceCacheBuffer::clear() {
    if (block_.data) std::memset(block_.data, 0, piece_size_);
}

std::uint64_t PieceCacheBuffer::total_bytes() {
    std::lock_guard<std::mutex> guard(g_buffer_lock);
    return g_buffer_bytes;
}

}  // namespace Core_BitTorrent
