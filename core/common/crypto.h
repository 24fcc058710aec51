#pragma once
// The crypto module: owns the holder of the per-thread random pools
// (core/common/random_source.h) from initialise to uninitialise.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

namespace Core_Common {

class Crypto : public InterfaceModule, public Singleton<Crypto> {
public:
    // Replaces any existing pool holder by a new one.
    void initialize() override;
    void start() override {}
    void stop() override {}
    // Deletes the holder and clears it.
    void uninitialize() override;
};

}  // namespace Core_Common
