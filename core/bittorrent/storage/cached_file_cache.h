#pragma once
// The disk cache's block store: the files registered with it, their cached
// blocks and four meters of read and write traffic. In this program no file
// is ever registered, so the store stays empty and only its statistics are
// reported.
#include "core/common/speed_meter.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

namespace Core_CachedFile {

struct cached_block_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // one past the last byte
    bool flushing = false;  // being written back to disk
};

struct cached_file_t {
    std::wstring path;
    std::list<cached_block_t> blocks;
};

struct cache_statistics_t {
    std::uint64_t cache_bytes = 0;
    std::uint64_t flushing_bytes = 0;
    std::uint32_t blocks = 0;
    std::uint32_t flushing_blocks = 0;
    std::int32_t block_flush_size = 0;
    // Counts are slices of 16384 bytes; rates are KiB per second / 16.
    std::uint64_t read_requests = 0;
    float read_request_rate = 0;
    std::uint64_t disk_reads = 0;
    float disk_read_rate = 0;
    std::uint16_t read_hit_ratio = 0;  // per mille
    std::uint64_t write_requests = 0;
    float write_request_rate = 0;
    std::uint64_t disk_writes = 0;
    float disk_write_rate = 0;
    std::uint16_t write_hit_ratio = 0;  // per mille
};

// (requests - disk operations) * 1000 / requests; 0 with no requests. More
// disk operations than requests also gives 0 rather than a wrapped value.
std::uint16_t hit_ratio(std::uint64_t requests, std::uint64_t disk_operations);
// A cache meter's figures as the statistics show them: its byte total in
// 16384-byte slices, and its average rate in bytes per second / 16 / 1024.
std::uint64_t meter_count(const Core_Common::SpeedMeter<16>& meter);
float meter_rate(Core_Common::SpeedMeter<16>& meter);

class CachedFileCache {
public:
    using meter_t = Core_Common::SpeedMeter<16>;

    // Snapshot under the cache's lock; `block_flush_size` is passed through.
    cache_statistics_t statistics(std::int32_t block_flush_size);

    std::recursive_mutex lock;
    std::list<cached_file_t> files;
    meter_t read_requests;
    meter_t disk_reads;
    meter_t write_requests;
    meter_t disk_writes;
};

}  // namespace Core_CachedFile
