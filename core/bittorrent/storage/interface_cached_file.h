#pragma once
// Core module of the disk cache: a block cache for files with its settings
// and a worker thread "CachedFile_Storage". Nothing in this program registers
// a file or posts work, so the module creates its objects, keeps an idle
// worker running between start and stop, and reports empty statistics.
#include "core/bittorrent/storage/cached_file_cache.h"
#include "core/common/interface_module.h"
#include "core/common/singleton.h"
#include "core/common/thread_advanced.h"

#include <cstdint>
#include <deque>
#include <iosfwd>

namespace Core_CachedFile {

struct cached_file_settings_t {
    std::int32_t enabled = 1;
    std::int32_t reserved = 0;
    std::int32_t block_flush_size = 0;  // 0 = default_block_flush_size

    static constexpr std::int32_t default_block_flush_size = 524288;
    std::int32_t effective_block_flush_size() const {
        return block_flush_size == 0 ? default_block_flush_size : block_flush_size;
    }
};

// The cache's worker with its read and write queues.
class CachedFileStorage : public Core_Common::thread_advanced {
public:
    struct request_t {
        cached_file_t* file = nullptr;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
    };
    std::deque<request_t> read_queue;
    std::deque<request_t> write_queue;
};

class InterfaceCachedFile : public Core_Common::InterfaceModule, public Core_Common::Singleton<InterfaceCachedFile> {
public:
    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
    void dump_status(std::ostream& out) override;
};

// The module's working objects; null before initialize and after uninitialize.
CachedFileCache* cache();
cached_file_settings_t* settings();
CachedFileStorage* cached_file_storage();

}  // namespace Core_CachedFile
