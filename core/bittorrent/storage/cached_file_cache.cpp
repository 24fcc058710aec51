/*
 * Sums up the cached blocks and converts the four traffic meters into one statistics snapshot,
 * computed anew on each call. The hit ratios are built from the slice counts converted just before
 * them, so that order matters.
 */
#include "core/bittorrent/storage/cached_file_cache.h"

namespace Core_CachedFile {

// For example, an average of 1638400 bytes per second gives 100.
float meter_rate(Core_Common::SpeedMeter<16>& meter) { return static_cast<float>(meter.average()) / 16 / 1024; }

// Integer division drops a partial slice: 40000 bytes count as 2.
std::uint64_t meter_count(const Core_Common::SpeedMeter<16>& meter) {
    return static_cast<std::uint64_t>(meter.get_total() / Core_Common::SpeedMeter<16>::slice_size);
}

// 200 requests with 50 disk operations give 750. The early return prevents both a division by zero
// and an unsigned wrap.
std::uint16_t hit_ratio(std::uint64_t requests, std::uint64_t disk_operations) {
    if (requests == 0 || disk_operations >= requests) return 0;
    return static_cast<std::uint16_t>((requests - disk_operations) * 1000 / requests);
}

cache_statistics_t CachedFileCache::statistics(std::int32_t block_flush_size) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    cache_statistics_t s;
    for (const cached_file_t& file : files) {
        for (const cached_block_t& block : file.blocks) {
            const std::uint64_t size = block.end - block.start;
            s.cache_bytes += size;
            ++s.blocks;
            // Flushing blocks count in both the overall and the flushing figures.
            if (block.flushing) {
                s.flushing_bytes += size;
                ++s.flushing_blocks;
            }
        }
    }
    s.block_flush_size = block_flush_size;
    s.read_requests = meter_count(read_requests);
    s.read_request_rate = meter_rate(read_requests);
    s.disk_reads = meter_count(disk_reads);
    s.disk_read_rate = meter_rate(disk_reads);
    s.read_hit_ratio = hit_ratio(s.read_requests, s.disk_reads);
    s.write_requests = meter_count(write_requests);
    s.write_request_rate = meter_rate(write_requests);
    s.disk_writes = meter_count(disk_writes);
    s.disk_write_rate = meter_rate(disk_writes);
    s.write_hit_ratio = hit_ratio(s.write_requests, s.disk_writes);
    return s;
}

}  // namespace Core_CachedFile
