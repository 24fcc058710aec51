/*
 * Merges what several sources report about this machine's addresses and reachability into one
 * record. The setters drop unusable addresses before taking the lock, so a bad report leaves the
 * earlier value in place. Readers go through get_status, which chooses among the sources at read
 * time; nothing merged is stored. The callback slot lies outside the record and is atomic on its
 * own.
 */
#include "core/common/client_status.h"

#include "core/common/ip_address.h"
#include "platform/own_host_address.h"

#include <algorithm>
#include <atomic>

namespace Core_Common {
namespace {

std::atomic<InterfaceClientStatusIPCallback*> g_ip_callback{nullptr};

bool is_loopback_or_zero(std::uint32_t ip) { return ip == 0 || platform::is_loopback_address(ip); }

}  // namespace

void set_client_status_ip_callback(InterfaceClientStatusIPCallback* callback) {
    g_ip_callback.store(callback);
}

InterfaceClientStatusIPCallback* client_status_ip_callback() { return g_ip_callback.load(); }

void client_status_t::set_local_ip(const std::uint32_t& ip) {
    if (is_loopback_or_zero(ip)) return;
    {
        std::lock_guard<std::recursive_mutex> guard(lock);
        // A repeated report ends here, so the callback hears of changes only.
        if (ip == local_ip) return;
        local_ip = ip;
    }
    // The lock is released by now, so a callback that waits for another thread using this record
    // cannot deadlock on it.
    if (InterfaceClientStatusIPCallback* callback = client_status_ip_callback())
        callback->on_local_ip_changed(ip);
}

void client_status_t::set_external(std::uint32_t& field, const std::uint32_t& ip) {
    if (is_private_or_special_ip(ip)) return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    field = ip;
}

void client_status_t::set_ip_from_upnp(const std::uint32_t& ip) { set_external(upnp_ip, ip); }
void client_status_t::set_ip_from_tracker(const std::uint32_t& ip) { set_external(tracker_ip, ip); }
void client_status_t::set_ip_from_peer(const std::uint32_t& ip) { set_external(peer_ip, ip); }

void client_status_t::set_tcp_reachable(const std::uint32_t& peer) {
    if (is_private_or_special_ip(peer)) return;
    std::lock_guard<std::recursive_mutex> guard(lock);
    tcp_reachable = 1;
}

void client_status_t::set_external_ip(const external_ip_report_t& report) {
    // One lock spans all three fields, so a reader cannot see half of a new report.
    std::lock_guard<std::recursive_mutex> guard(lock);
    qmip_ip = report.ip;
    qmip_reachable = report.tcp_reachable;
    qmip_flag = report.udp_reachable;
}

client_status_snapshot_t client_status_t::get_status() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    client_status_snapshot_t out;
    out.local_ip = local_ip;
    out.port = port;
    // List order is priority: with qmip_ip and peer_ip 0, tracker_ip wins over upnp_ip.
    for (std::uint32_t ip : {qmip_ip, peer_ip, tracker_ip, upnp_ip}) {
        if (ip) {
            out.external_ip = ip;
            break;
        }
    }
    // A zero from the helper does not override tcp_reachable 1.
    out.reachable = qmip_reachable ? qmip_reachable : tcp_reachable;
    out.flag = qmip_flag ? qmip_flag : status_flag;
    return out;
}

void client_status_t::set_host_addresses(std::vector<std::uint32_t> addresses) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    host_addresses = std::move(addresses);
}

bool client_status_t::is_own_address(std::uint32_t ip) const {
    // 0 means unknown and would otherwise match an unset local_ip.
    if (ip == 0) return false;
    if (platform::is_loopback_address(ip)) return true;
    std::lock_guard<std::recursive_mutex> guard(lock);
    // get_status locks again, which the recursive mutex permits.
    if (ip == local_ip || ip == get_status().external_ip) return true;
    return std::find(host_addresses.begin(), host_addresses.end(), ip) != host_addresses.end();
}

}  // namespace Core_Common
