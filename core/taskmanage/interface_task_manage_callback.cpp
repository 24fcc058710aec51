/*
 * Holds the one registered callback pointer and posts calls to it through a sender, checking the
 * registration again when the message runs.
 */
#include "core/taskmanage/interface_task_manage_callback.h"

#include <utility>

namespace Core_TaskManage {

namespace {

// GUI thread only, like every user of the registration.
InterfaceTaskManage_Callback* registered_callback = nullptr;

}  // namespace

InterfaceTaskManage_Callback* task_manage_callback() { return registered_callback; }

void set_task_manage_callback(InterfaceTaskManage_Callback* callback) { registered_callback = callback; }

bool post_to_callback(Core_Common::message_sender& sender, const char* name,
                      boost::function<void(InterfaceTaskManage_Callback&)> call) {
    InterfaceTaskManage_Callback* bound = registered_callback;
    if (bound == nullptr) return false;
    // The call moves into the message and runs later, so whatever it refers to must still be valid
    // then.
    sender.post(
        [bound, call = std::move(call)] {
            if (registered_callback == bound) call(*bound);
        },
        name);
    return true;
}

}  // namespace Core_TaskManage
