#pragma once
// The message module: owns the process-wide message queue.
#include "core/common/interface_module.h"
#include "core/common/message_queue.h"
#include "core/common/singleton.h"

namespace Core_Common {

class InterfaceMessage : public InterfaceModule, public Singleton<InterfaceMessage> {
public:
    // Replaces any existing queue by a new empty one.
    void initialize() override;
    void start() override {}
    // Drains once more, so work posted by modules that stopped earlier runs.
    void stop() override;
    // Destroys the queue, dropping what is left.
    void uninitialize() override;

    static MessageQueue* queue() { return MessageQueue::current(); }
};

}  // namespace Core_Common
