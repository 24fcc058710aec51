#pragma once
// Core module of the BitTorrent engine and its global context. Its lifecycle
// operations are empty until that subsystem is built; the module host already
// creates, names and drives it.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_BitTorrent {

class InterfaceBitTorrent : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceBitTorrent> {
public:
    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;
};

}  // namespace Core_BitTorrent
