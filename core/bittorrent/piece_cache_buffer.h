#pragma once
// The data block of one piece cache entry: whole pages from the page
// allocator ("MemVirtual"), the piece's size rounded up. Every buffer alive
// counts towards a process-wide total (the crash report and the statistics
// show it).
#include "core/common/pool_block.h"

#include <cstdint>

namespace Core_BitTorrent {

class PieceCacheBuffer {
public:
    static constexpr const char* tag = "MemVirtual";

    explicit PieceCacheBuffer(std::uint32_t piece_size);
    ~PieceCacheBuffer();
    PieceCacheBuffer(const PieceCacheBuffer&) = delete;
    PieceCacheBuffer& operator=(const PieceCacheBuffer&) = delete;

    char* data() const { return block_.data; }
    // The piece size it was made for.
    std::uint32_t piece_size() const { return piece_size_; }
    // Zeroes the piece's bytes (a buffer taken over from another piece).
    void clear();

    // Bytes held by all buffers alive (whole pages).
    static std::uint64_t total_bytes();

private:
    Core_Common::pool_block block_;
    std::uint32_t piece_size_;
};

}  // namespace Core_BitTorrent
