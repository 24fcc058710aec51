/*
 * Owns the disk cache's three working objects (cache, settings, worker) and takes them through the
 * module's life cycle. They sit in file-level pointers, which the accessor functions lend out
 * without giving up ownership. Without a preceding initialize, start and stop do nothing and the
 * status dump writes nothing.
 */
#include "core/bittorrent/storage/interface_cached_file.h"

#include "core/common/display_format.h"
#include "core/common/string_utils.h"

#include <memory>
#include <ostream>

namespace Core_CachedFile {

namespace {

std::unique_ptr<CachedFileCache> g_cache;
std::unique_ptr<cached_file_settings_t> g_settings;
std::unique_ptr<CachedFileStorage> g_storage;

// The formatters return wide text, while the status stream takes plain chars.
std::string narrow(const std::wstring& text) { return Core_Common::wide_to_utf8(text); }

void write_traffic_line(std::ostream& out, const char* label, std::uint64_t requests, float request_rate,
                        std::uint64_t disk_ops, float disk_rate, std::uint16_t ratio) {
    out << label << " request = " << requests << ", freq = " << narrow(Core_Common::format_one_decimal(request_rate))
        << ", disk op = " << disk_ops << ", freq = " << narrow(Core_Common::format_one_decimal(disk_rate))
        << ", hit ratio = " << narrow(Core_Common::format_permille(ratio)) << "\n";
}

}  // namespace

CachedFileCache* cache() { return g_cache.get(); }
cached_file_settings_t* settings() { return g_settings.get(); }
CachedFileStorage* cached_file_storage() { return g_storage.get(); }

void InterfaceCachedFile::initialize() {
    // Each old object is destroyed before its successor is built, so two never exist at once; a
    // repeated call leaves pointers lent out earlier dangling.
    g_cache.reset();
    g_cache = std::make_unique<CachedFileCache>();
    g_settings.reset();
    g_settings = std::make_unique<cached_file_settings_t>();
    g_storage.reset();
    g_storage = std::make_unique<CachedFileStorage>();
}

void InterfaceCachedFile::start() {
    if (g_storage) g_storage->start("CachedFile_Storage", Core_Common::thread_helper::normal);
}

void InterfaceCachedFile::stop() {
    if (g_storage) g_storage->stop();
}

void InterfaceCachedFile::uninitialize() {
    // Reverse order of creation: the worker object goes while the settings and cache still exist.
    g_storage.reset();
    g_settings.reset();
    g_cache.reset();
}

void InterfaceCachedFile::dump_status(std::ostream& out) {
    if (!g_cache || !g_settings) return;
    // One snapshot feeds all the lines below, so their figures belong together. A block flush size
    // setting of 0 is passed on as 524288.
    const cache_statistics_t s = g_cache->statistics(g_settings->effective_block_flush_size());
    out << "cache size = " << narrow(Core_Common::format_size(s.cache_bytes)) << ", cache block = " << s.blocks
        << "\n";
    out << "cache size in flushing = " << narrow(Core_Common::format_size(s.flushing_bytes))
        << ", flushing block = " << s.flushing_blocks << ", block flush size = " << s.block_flush_size << "KB\n";
    write_traffic_line(out, "rd", s.read_requests, s.read_request_rate, s.disk_reads, s.disk_read_rate,
                       s.read_hit_ratio);
    write_traffic_line(out, "wr", s.write_requests, s.write_request_rate, s.disk_writes, s.disk_write_rate,
                       s.write_hit_ratio);
}

}  // namespace Core_CachedFile
