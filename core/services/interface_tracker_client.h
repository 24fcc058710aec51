#pragma once
// Core module of the tracker client (HTTP, HTTPS and UDP announces). Its
// lifecycle operations are empty until that subsystem is built; the module host
// already creates, names and drives it.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_TrackerClient {

class InterfaceTrackerClient : public Core_Common::InterfaceModule,
                               public Core_Common::Singleton<InterfaceTrackerClient> {
public:
    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
};

}  // namespace Core_TrackerClient
