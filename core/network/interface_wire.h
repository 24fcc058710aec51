#pragma once
// Core module of the wire layer: connection requests, groups, rate limits and
// UDP queues. Its lifecycle operations are empty until that subsystem is built;
// the module host already creates, names and drives it.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_Wire {

class InterfaceWire : public Core_Common::InterfaceModule, public Core_Common::Singleton<InterfaceWire> {
public:
    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
};

}  // namespace Core_Wire
