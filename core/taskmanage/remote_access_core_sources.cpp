/*
 * Fills one struct of figures from three places in turn: the BitTorrent global context, the piece
 * cache and the UDP socket. The object keeps no state of its own, so every call takes a new
 * snapshot.
 */
#include "core/taskmanage/remote_access_core_sources.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/interface_bittorrent.h"
#include "core/network/interface_socket.h"

namespace Core_RemoteAccess {

void RemoteAccessCoreSources::get_global_figures(panel_global_figures_t& figures) {
    // Clears what a reused struct still holds; without it, old slot counts would remain when there
    // is no global context.
    figures = panel_global_figures_t{};
    // Ties the loop's bound to the array: a slot added to the figures stops the build here instead
    // of staying at 0 unnoticed.
    static_assert(upload_slot_counters == std::tuple_size_v<decltype(figures.upload_slots)>);
    if (const Core_BitTorrent::bt_global_context_t* context = Core_BitTorrent::global_context()) {
        for (std::size_t i = 0; i < upload_slot_counters; ++i)
            figures.upload_slots[i] = static_cast<std::int32_t>(context->choke_counters[i]);
    }
    Core_BitTorrent::piece_cache_statistics_t cache;
    Core_BitTorrent::get_piece_cache_statistics(cache);
    figures.cache_size = cache.cache_bytes;
    figures.cache_pending = cache.pending_write_bytes;
    figures.read_requests = cache.read_requests;
    figures.write_requests = cache.write_requests;
    figures.disk_reads = cache.disk_reads;
    figures.disk_writes = cache.disk_writes;
    figures.read_request_rate = cache.read_request_rate;
    figures.write_request_rate = cache.write_request_rate;
    figures.disk_read_rate = cache.disk_read_rate;
    figures.disk_write_rate = cache.disk_write_rate;
    figures.read_hit_permille = cache.read_hit_ratio;
    figures.write_hit_permille = cache.write_hit_ratio;
    figures.udp_port = Core_Socket::get_udp_port();
}

}  // namespace Core_RemoteAccess
