#pragma once
// Asks the user's router (a UPnP Internet gateway) to forward the program's
// ports to this computer, and registers the program with the firewall.
//
// The router conversation runs once per working object on its own thread,
// "NAT_OP_ThreadProc", at below-normal priority: first the gateway that is
// connected to the Internet is given the mappings ("static" method); when
// that fails, every gateway found is asked on each of its WAN connection
// services ("device" method). An external address that a router reports
// goes to the client status record. Mappings are never removed.
//
// The working object lives from the UPnP module's initialise to its
// uninitialise. The thread shares only a reference-counted state with it, so
// a router that hangs past the module's end does not touch freed memory.
#include "core/common/singleton.h"
#include "core/common/thread_basic.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Core_UPNP {

enum upnp_operation_state_enum {
    upnp_state_none = 0,
    upnp_state_running = 1,
    upnp_state_mapped = 2,
    upnp_state_failed = 3,  // failed or timed out
};

struct port_mapping_options_t {
    std::wstring application_name;  // base of the mapping descriptions
    std::wstring local_address;     // dotted IPv4 text: the mappings' internal client
    std::uint16_t ed2k_tcp_port = 0;
    std::uint16_t ed2k_udp_port = 0;
};

class UPNPManage : public Core_Common::Singleton<UPNPManage> {
public:
    static constexpr int discovery_wait_ms = 2000;
    static constexpr std::chrono::milliseconds default_result_wait{60000};

    UPNPManage();
    // Does not wait for the worker; it finishes on its own.
    ~UPNPManage();
    UPNPManage(const UPNPManage&) = delete;
    UPNPManage& operator=(const UPNPManage&) = delete;

    // Replaces the working object by a new one (the old one is deleted).
    static UPNPManage* create();
    static void destroy();

    // Only for a local address that is not empty and differs from the
    // stored one: stores the name, the ports and the address; then, with a
    // TCP or UDP port and no worker started before by this object, starts
    // the worker. Later calls only update the stored values.
    void start_port_mapping(std::uint16_t tcp_port, std::uint16_t udp_port, const port_mapping_options_t& options);
    // Stores the name and the path and registers the program with the
    // firewall unless it is registered and enabled already; an empty name
    // registers nothing. Nothing is reported back.
    void add_firewall_exception(const std::wstring& name, const std::wstring& path);
    // While a mapping run is in progress, waits for its end at most timeout;
    // a run still going then counts as failed.
    void wait_result(std::chrono::milliseconds timeout = default_result_wait);

    // True from the worker's start until its run ended.
    bool is_running() const;
    upnp_operation_state_enum operation_state() const;
    // The external address last reported by a router ("" when none).
    std::string external_address() const;
    std::wstring application_name() const;
    std::wstring application_path() const;
    std::wstring local_address() const;

    struct shared_t;

private:
    std::shared_ptr<shared_t> shared_;
    bool worker_started_ = false;
    Core_Common::thread_basic worker_;
};

// The module's working object's operations; nothing without one.
void start_port_mapping(std::uint16_t tcp_port, std::uint16_t udp_port, const port_mapping_options_t& options);
void add_firewall_exception(const std::wstring& name, const std::wstring& path);
void wait_port_mapping_result(std::chrono::milliseconds timeout = UPNPManage::default_result_wait);
bool is_port_mapping_running();

// The address of the gateway's root description to talk to instead of
// looking for gateways by multicast discovery (empty, the default: look for
// them). Read when a mapping run starts.
void set_gateway_description_url(const std::string& url);

}  // namespace Core_UPNP
