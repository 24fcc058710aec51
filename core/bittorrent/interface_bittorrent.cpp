/*
 * Builds, starts, stops and tears down the objects the BitTorrent tasks share, and reports their
 * figures. They live in file-level pointers that the lifecycle methods fill and clear and that the
 * getters, the status dump and the statistics functions read, with null meaning not built. The
 * calls go initialize, start, stop, uninitialize; start and stop skip a missing object, so calling
 * them too early does nothing. Storage and the factories that make engines over it are set up and
 * withdrawn together, because an engine needs both the thread and the cache.
 */
#include "core/bittorrent/interface_bittorrent.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"
#include "core/bittorrent/sources/p2sp_udp_packet_meter.h"
#include "core/bittorrent/peer/peer_picker.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/storage/cached_file_cache.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/bittorrent/task/bittorrent_task_impl.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/bittorrent/task/task_peer_pool.h"
#include "core/bittorrent/task/web_seed.h"
#include "core/common/byte_values.h"
#include "core/common/core_globals.h"
#include "core/common/interface_log.h"
#include "core/common/random_source.h"
#include "core/common/timer_queue.h"

#include <cstring>
#include <memory>
#include <ostream>
#include <string>

namespace Core_BitTorrent {

namespace {

std::unique_ptr<Core_Common::timer_handle> g_peer_picker;
// Defined before the cache on purpose: statics are destroyed in reverse order, so even if the
// process exits without uninitialize, the cache goes before the thread it refers to.
std::unique_ptr<StorageThread> g_storage_thread;
std::unique_ptr<PieceCache> g_piece_cache;
std::unique_ptr<P2spUDPClientManage> g_p2sp_udp;
std::unique_ptr<p2sp_udp_packet_meter_t> g_packet_meter;
// Neither initialize nor uninitialize touches this, so an installed round lasts until
// set_choke_round replaces it.
boost::function<void()> g_choke_round;

// The dispatcher is published only while it exists, so the receive thread
// never sees a deleted one.
void drop_p2sp_udp() {
    if (!g_p2sp_udp) return;
    P2spUDPClientManage::set_instance(nullptr);
    g_p2sp_udp.reset();
}

// The piece cache writes through the storage thread: it goes first. Tasks
// made afterwards get no engine until new ones exist.
void drop_storage() {
    // The factories are withdrawn while the thread and cache still exist. On a first initialize
    // there is no thread yet, and so nothing to withdraw.
    if (g_storage_thread) {
        BitTorrentTaskWrapper::set_engine_factory({});
        TaskPeerPool::install_factory(false);
        WebSeed::install_factory(false);
    }
    g_piece_cache.reset();
    g_storage_thread.reset();
}

// Fills exactly 20 bytes: 8 of prefix, then 12 random ones. The prefix is copied by length, so it
// needs no terminating zero but must have at least 8 bytes.
void make_peer_id(std::uint8_t out[20], const char prefix[8]) {
    std::memcpy(out, prefix, 8);
    Core_Common::random_bytes(reinterpret_cast<char*>(out + 8), 12);
}

}  // namespace

InterfaceBitTorrent::~InterfaceBitTorrent() = default;

void InterfaceBitTorrent::initialize() {
    create_global_context();
    g_peer_picker.reset();
    // The old timer is reset before this one is made; a plain assignment would construct the new
    // one while the old still existed. The meter below follows the same pattern.
    g_peer_picker = std::make_unique<Core_Common::timer_handle>();
    drop_storage();
    g_storage_thread = std::make_unique<StorageThread>();
    g_piece_cache = std::make_unique<PieceCache>(*g_storage_thread);
    // Every task's engine works through these two.
    BitTorrentTaskImpl::install_engine_factory(*g_storage_thread, *g_piece_cache);
    TaskPeerPool::install_factory(true);
    WebSeed::install_factory(true);
    drop_p2sp_udp();
    g_p2sp_udp = std::make_unique<P2spUDPClientManage>();
    P2spUDPClientManage::set_instance(g_p2sp_udp.get());
    g_packet_meter.reset();
    g_packet_meter = std::make_unique<p2sp_udp_packet_meter_t>();
}

void InterfaceBitTorrent::start() {
    bt_global_context_t* context = global_context();
    if (context) {
        const std::uint8_t major = Core_Common::core_globals.client_version_major;
        const std::uint8_t minor = Core_Common::core_globals.client_version_minor;
        // Two decimal digits per number: major 4 and minor 12 give "-QM0412-". Both must stay
        // within 0 to 99, since 100 / 10 + '0' is no longer a digit.
        const char prefix[8] = {'-',
                                'Q',
                                'M',
                                static_cast<char>(major / 10 + '0'),
                                static_cast<char>(major % 10 + '0'),
                                static_cast<char>(minor / 10 + '0'),
                                static_cast<char>(minor % 10 + '0'),
                                '-'};
        // The random part is drawn anew at each start, so a peer id does not survive a restart of
        // the module.
        make_peer_id(context->peer_id, prefix);
        std::string hex;
        Core_Common::hex_encode(hex, Core_Common::bytes_of(context->peer_id, 20), false);
        Core_Common::InterfaceLog::write("set peer_id = " + hex, Core_Common::log_bt_message,
                                         Core_Common::log_level_debug);
        make_peer_id(context->alt_peer_id, alt_peer_id_prefix);
    }
    if (g_storage_thread) g_storage_thread->start();
    if (g_peer_picker) {
        g_peer_picker->set_timer_seconds(choke_interval_seconds, true, choke_timer_name, &run_choke_round);
    }
}

// The objects stay in place, so the getters and statistics keep answering until uninitialize.
void InterfaceBitTorrent::stop() {
    if (g_storage_thread) g_storage_thread->stop();
    if (g_peer_picker) g_peer_picker->cancel();
}

// Takes things down in the reverse of the order initialize made them, with the global context
// last.
void InterfaceBitTorrent::uninitialize() {
    g_packet_meter.reset();
    drop_p2sp_udp();
    drop_storage();
    g_peer_picker.reset();
    destroy_global_context();
}

void InterfaceBitTorrent::dump_status(std::ostream& out) {
    const std::uint64_t cache_bytes = g_piece_cache ? g_piece_cache->cached_bytes() : 0;
    const std::uint64_t pending_write = g_storage_thread ? g_storage_thread->pending_write_bytes() : 0;
    const std::uint64_t pending_read = g_storage_thread ? g_storage_thread->pending_read_bytes() : 0;
    // Integer division rounds down: 1535 cached bytes print as 1 KB, and 1023 as 0.
    out << "BitTorrent cache size = " << cache_bytes / 1024 << " KB\n";
    out << "StorageThread pending write data size = " << pending_write / 1024 << " kB, max "
        << global_options().disk.write_stop_mib << " MB\n";
    out << "StorageThread pending read data size = " << pending_read / 1024 << " kB\n";
}

void InterfaceBitTorrent::set_choke_round(boost::function<void()> round) { g_choke_round = std::move(round); }

// The installed round is looked up at each run, so a change made after start takes effect at the
// next tick.
void InterfaceBitTorrent::run_choke_round() {
    if (g_choke_round) {
        g_choke_round();
    } else {
        PeerPicker::choke_round();
    }
}

// The caller gets a borrowed pointer; it dangles after uninitialize or another initialize, so
// fetch it again rather than keep it.
StorageThread* storage_thread() { return g_storage_thread.get(); }

Core_Common::timer_handle* peer_picker_timer() { return g_peer_picker.get(); }

p2sp_udp_packet_meter_t* p2sp_udp_packet_meter() { return g_packet_meter.get(); }

void get_piece_cache_statistics(piece_cache_statistics_t& out) {
    // Cleared first, so the early return below leaves zeros and not the caller's old values.
    out = piece_cache_statistics_t();
    if (g_storage_thread) out.pending_write_bytes = g_storage_thread->pending_write_bytes();
    if (!g_piece_cache) return;
    // Held until the function returns, so all the cache's figures are read under one hold of its
    // lock. The pending write figure above is read before it and may belong to a slightly earlier
    // moment.
    std::lock_guard<std::recursive_mutex> guard(g_piece_cache->lock());
    out.cache_bytes = g_piece_cache->cached_bytes();
    piece_cache_meters_t& m = g_piece_cache->meters();
    out.read_requests = Core_CachedFile::meter_count(m.read_requests);
    out.read_request_rate = Core_CachedFile::meter_rate(m.read_requests);
    out.disk_reads = Core_CachedFile::meter_count(m.disk_reads);
    out.disk_read_rate = Core_CachedFile::meter_rate(m.disk_reads);
    // Worked out from the counts just copied into out, not from a second reading of the meters, so
    // the ratio matches the counts reported with it.
    out.read_hit_ratio = Core_CachedFile::hit_ratio(out.read_requests, out.disk_reads);
    out.write_requests = Core_CachedFile::meter_count(m.write_requests);
    out.write_request_rate = Core_CachedFile::meter_rate(m.write_requests);
    out.disk_writes = Core_CachedFile::meter_count(m.disk_writes);
    out.disk_write_rate = Core_CachedFile::meter_rate(m.disk_writes);
    out.write_hit_ratio = Core_CachedFile::hit_ratio(out.write_requests, out.disk_writes);
}

void get_p2sp_udp_statistics(p2sp_udp_statistics_t& out) {
    out = p2sp_udp_statistics_t();
    if (g_p2sp_udp) g_p2sp_udp->get_statistics(out);
}

}  // namespace Core_BitTorrent
