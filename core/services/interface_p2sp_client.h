#pragma once
// Core module of the client of the P2SP services. Its only working object is
// the process's restriction client (core/services/restrict_client.h), created
// at initialise and deleted at uninitialise; the service clients themselves
// belong to the tasks. While it is initialised, a task known only by its link
// fetches its .torrent through a TorrentDownload.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_P2SPClient {

class InterfaceP2SPClient : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceP2SPClient> {
public:
    // Replaces the restriction client by a new one and installs the torrent
    // fetch of link tasks.
    void initialize() override;
    // Only with the core language "zh_CN" and an observer registered on the
    // restriction client: loads the policy file and arms the first query.
    void start() override;
    // Drops the restriction client's pending call and armed query.
    void stop() override;
    // Removes the torrent fetch's factory and deletes the restriction client.
    void uninitialize() override;
};

}  // namespace Core_P2SPClient
