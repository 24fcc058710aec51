#pragma once
// Core module of the tracker client (HTTP, HTTPS and UDP announces). Its
// initialize creates the working objects every task's tiers share (the
// tracker policy, the tracker settings, the UDP transaction table and the
// reader of HTTP replies) and its uninitialize deletes them; tiers are used
// only between the two. Over the same span every new BitTorrent task gets
// its tracker part from here.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"
#include "core/network/udp_package.h"

namespace Core_TrackerClient {

class InterfaceTrackerClient : public Core_Common::InterfaceModule,
                               public Core_Common::Singleton<InterfaceTrackerClient> {
public:
    ~InterfaceTrackerClient() override;

    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;

    // The module's entry in the UDP pool (queued delivery, core's thread):
    // taken when the datagram answers a UDP tracker exchange; never while
    // the module is not initialised.
    static bool on_udp_received(Core_Socket::udp_package_ptr package);

private:
    void delete_working_objects();
};

}  // namespace Core_TrackerClient
