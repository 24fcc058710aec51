/*
 * Turns a change of the local address into a port mapping and, once that attempt ends, into a new
 * reachability check. An address report leads to do_check_port, which starts the mapping and a
 * poll timer. on_poll then waits until the mapping is no longer running and restarts the check.
 */
#include "app/ctrl_nat_ip_callback.h"

#include "app/ctrl_qmip_client_callback.h"
#include "app/ctrl_task_manage.h"
#include "core/common/ip_address.h"
#include "core/network/upnp_manage.h"

#include <boost/bind/bind.hpp>

CtrlNatIpCallBack::CtrlNatIpCallBack() {
    Core_Common::set_client_status_ip_callback(this);
    CtrlQMIPClientCallBack::create();
}

CtrlNatIpCallBack::~CtrlNatIpCallBack() {
    // The client status would otherwise call a deleted object at the next
    // address change.
    if (Core_Common::client_status_ip_callback() == this) Core_Common::set_client_status_ip_callback(nullptr);
    CtrlQMIPClientCallBack::destroy();
    poll_timer_.cancel();
}

CtrlNatIpCallBack* CtrlNatIpCallBack::create() {
    destroy();
    auto* watcher = new CtrlNatIpCallBack();
    set_instance(watcher);
    return watcher;
}

void CtrlNatIpCallBack::destroy() { delete instance(); }

void CtrlNatIpCallBack::on_local_ip_changed(const std::uint32_t& ip) {
    // local_ip_ starts at 0, so a first report of 0 also counts as unchanged.
    if (ip == local_ip_) return;
    local_ip_ = ip;
    do_check_port();
}

void CtrlNatIpCallBack::do_check_port() {
    if (local_ip_ == 0) return;
    const std::string address = Core_Common::ip_to_string(local_ip_);
    const std::uint16_t port = listen_port();
    if (address == "127.0.0.1" || port == 0) return;

    Core_UPNP::port_mapping_options_t options;
    options.application_name = mapping_name;
    // Widening character by character is enough because a dotted address holds only digits and
    // dots.
    options.local_address = std::wstring(address.begin(), address.end());
    options.ed2k_tcp_port = 0;
    options.ed2k_udp_port = 0;
    Core_UPNP::start_port_mapping(port, port, options);

    // An address change during an earlier poll replaces that poll.
    poll_timer_.cancel();
    poll_timer_.set_timer(poll_interval_ms, true, "CtrlNatIpCallBack::do_check_port",
                          boost::bind(&CtrlNatIpCallBack::on_poll, this));
}

void CtrlNatIpCallBack::on_poll() {
    if (Core_UPNP::is_port_mapping_running()) return;
    // The check runs again whatever the router answered.
    cancel_reachability_check();
    // Must follow the cancel, which can disable checks; the restart enables them again.
    restart_reachability_check();
    poll_timer_.cancel();
}
