#pragma once
// Core module of the remote panel: owns the torrent folder setting from
// initialise to uninitialise and the panel's request handler from start to
// stop.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

#include <string>

namespace Core_RemoteAccess {

class InterfaceRemoteAccess : public Core_Common::InterfaceModule,
                              public Core_Common::Singleton<InterfaceRemoteAccess> {
public:
    ~InterfaceRemoteAccess() override;

    // A new, empty torrent folder setting (replacing any earlier one).
    void initialize() override;
    // Creates the request handler unless one exists, and installs this
    // process's global figures (RemoteAccessCoreSources) unless the host
    // installed others.
    void start() override;
    // Deletes the request handler and removes the figures it installed.
    void stop() override;
    // Deletes the torrent folder setting.
    void uninitialize() override;
};

// The folder the panel stores uploaded .torrent files in; null outside
// initialise .. uninitialise. Empty means "Torrents" beside the executable.
std::wstring* torrent_folder_setting();

}  // namespace Core_RemoteAccess
