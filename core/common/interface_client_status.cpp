/*
 * Keeps one heap-allocated status record behind an atomic pointer, and the static calls forward to
 * it after a null check. initialize publishes the record and uninitialize removes it. Between
 * them, start arms a timer that renews the host addresses in that same record, and stop disarms
 * it.
 */
#include "core/common/interface_client_status.h"

#include "platform/own_host_address.h"

#include <atomic>

namespace Core_Common {
namespace {

std::atomic<client_status_t*> g_status{nullptr};

// The pointer is swapped before the old record is deleted, so a status() call after the swap no
// longer returns the old one. On the first initialise the old pointer is null and the delete does
// nothing.
void replace_status(client_status_t* next) { delete g_status.exchange(next); }

}  // namespace

void InterfaceClientStatus::initialize() {
    auto* record = new client_status_t;
    // Filled in before the record is published, so no caller finds a record that still lacks its
    // addresses.
    record->set_host_addresses(platform::own_host_addresses());
    replace_status(record);
}

void InterfaceClientStatus::start() {
    // Without the timer module (a module run alone) the addresses stay as
    // initialise read them.
    if (!TimerQueue::main()) return;
    refresh_timer_ = std::make_unique<timer_handle>();
    refresh_timer_->set_timer_seconds(host_addresses_refresh_seconds, true, host_addresses_timer_name,
                                      &InterfaceClientStatus::refresh_host_addresses);
}

void InterfaceClientStatus::stop() { refresh_timer_.reset(); }

void InterfaceClientStatus::uninitialize() {
    // Repeats the reset in stop for a module that was never stopped. The timer goes before the
    // record its callback writes to.
    refresh_timer_.reset();
    replace_status(nullptr);
}

void InterfaceClientStatus::refresh_host_addresses() {
    // The record is checked first, so without one the system is not asked for its addresses.
    if (client_status_t* record = status()) record->set_host_addresses(platform::own_host_addresses());
}

bool InterfaceClientStatus::is_own_address(std::uint32_t ip) {
    if (client_status_t* record = status()) return record->is_own_address(ip);
    return platform::is_loopback_address(ip);
}

client_status_t* InterfaceClientStatus::status() { return g_status.load(); }

void InterfaceClientStatus::set_local_ip(const std::uint32_t& ip) {
    if (client_status_t* record = status()) record->set_local_ip(ip);
}

void InterfaceClientStatus::set_ip_from_upnp(const std::uint32_t& ip) {
    if (client_status_t* record = status()) record->set_ip_from_upnp(ip);
}

void InterfaceClientStatus::set_ip_from_tracker(const std::uint32_t& ip) {
    if (client_status_t* record = status()) record->set_ip_from_tracker(ip);
}

void InterfaceClientStatus::set_ip_from_peer(const std::uint32_t& ip) {
    if (client_status_t* record = status()) record->set_ip_from_peer(ip);
}

void InterfaceClientStatus::set_tcp_reachable(const std::uint32_t& peer_ip) {
    if (client_status_t* record = status()) record->set_tcp_reachable(peer_ip);
}

void InterfaceClientStatus::set_external_ip(const external_ip_report_t& report) {
    if (client_status_t* record = status()) record->set_external_ip(report);
}

void InterfaceClientStatus::get_status(client_status_snapshot_t& out) {
    if (client_status_t* record = status()) out = record->get_status();
}

}  // namespace Core_Common
