#pragma once
// The client-status module: owns the process's client status record
// (core/common/client_status.h). Every operation below does nothing while the
// record does not exist (before initialise, after uninitialise).
//
// The machine's interface addresses are read into the record when the
// module initialises and again by the "HostAddresses" timer while it runs:
// a peer-exchange message may list hundreds of addresses, each asked about,
// and a read from the system is a netlink round trip.
#include "core/common/client_status.h"
#include "core/common/interface_module.h"
#include "core/common/singleton.h"
#include "core/common/timer_queue.h"

#include <memory>

namespace Core_Common {

class InterfaceClientStatus : public InterfaceModule, public Singleton<InterfaceClientStatus> {
public:
    static constexpr const char* host_addresses_timer_name = "HostAddresses";
    // Interfaces change seldom (a cable, a VPN, a new lease); an address of
    // ours missed for a while costs at most a connection to ourselves, which
    // the handshake refuses by the peer id.
    static constexpr std::int32_t host_addresses_refresh_seconds = 60;

    // Replaces an existing record by a new one with every field 0 but the
    // interface addresses, read now.
    void initialize() override;
    // Arms the "HostAddresses" timer (GUI thread).
    void start() override;
    void stop() override;
    // Deletes the record.
    void uninitialize() override;

    static void set_local_ip(const std::uint32_t& ip);
    static void set_ip_from_upnp(const std::uint32_t& ip);
    static void set_ip_from_tracker(const std::uint32_t& ip);
    static void set_ip_from_peer(const std::uint32_t& ip);
    static void set_tcp_reachable(const std::uint32_t& peer_ip);
    static void set_external_ip(const external_ip_report_t& report);
    // Leaves `out` untouched while no record exists.
    static void get_status(client_status_snapshot_t& out);
    // client_status_t::is_own_address; without a record only loopback is.
    static bool is_own_address(std::uint32_t ip);
    // Reads the interface addresses into the record (the timer's work).
    static void refresh_host_addresses();

    // The process's record, or null.
    static client_status_t* status();

private:
    std::unique_ptr<timer_handle> refresh_timer_;
};

}  // namespace Core_Common
