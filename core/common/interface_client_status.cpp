#include "core/common/interface_client_status.h"

#include <atomic>

namespace Core_Common {
namespace {

std::atomic<client_status_t*> g_status{nullptr};

void replace_status(client_status_t* next) { delete g_status.exchange(next); }

}  // namespace

void InterfaceClientStatus::initialize() { replace_status(new client_status_t); }

void InterfaceClientStatus::uninitialize() { replace_status(nullptr); }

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
