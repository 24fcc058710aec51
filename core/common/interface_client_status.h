#pragma once
// The client-status module: owns the process's client status record
// (core/common/client_status.h). Every operation below does nothing while the
// record does not exist (before initialise, after uninitialise).
#include "core/common/client_status.h"
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_Common {

class InterfaceClientStatus : public InterfaceModule, public Singleton<InterfaceClientStatus> {
public:
    // Replaces an existing record by a new one with every field 0.
    void initialize() override;
    void start() override {}
    void stop() override {}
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

    // The process's record, or null.
    static client_status_t* status();
};

}  // namespace Core_Common
