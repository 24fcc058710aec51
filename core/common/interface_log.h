#pragma once
// The log module: owns the process's core logger (core/common/core_logger.h)
// from its initialise step (the host's first) to its uninitialise step (the
// host's last).
#include "core/common/core_logger.h"
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

#include <string>

namespace Core_Common {

class InterfaceLog : public InterfaceModule, public Singleton<InterfaceLog> {
public:
    // Replaces an existing logger (its sink list is dropped, the sinks are
    // not deleted) by a new one without sinks.
    void initialize() override;
    void start() override {}
    void stop() override {}
    // Deletes the logger; later writes do nothing.
    void uninitialize() override;

    // Emits one line when the core's debug switch, the level's flag and the
    // category's flag are on and the logger exists; otherwise does nothing.
    // An out-of-range level or category is filtered. Callable from any thread;
    // never throws for a filtered message.
    static void write(const std::string& message, int category, int level);

    // The process's logger, or null outside initialise .. uninitialise.
    static core_logger_t* logger();
};

}  // namespace Core_Common
