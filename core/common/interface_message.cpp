/*
 * Ties the lifetime of the process-wide message queue to the module's steps, with a last dispatch
 * on stop.
 */
#include "core/common/interface_message.h"

#include <memory>

namespace Core_Common {

void InterfaceMessage::initialize() { MessageQueue::install(std::make_unique<MessageQueue>()); }

void InterfaceMessage::stop() {
    if (MessageQueue* q = MessageQueue::current()) q->dispatch();
}

void InterfaceMessage::uninitialize() { MessageQueue::install(nullptr); }

}  // namespace Core_Common
