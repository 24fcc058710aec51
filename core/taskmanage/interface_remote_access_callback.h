#pragma once
// How a host learns of the remote panel's changes. The panel posts the task
// notices through the message queue, so they reach the host later on the GUI
// thread; only the default save folder is asked directly.
#include <string>

namespace Core_TaskManage {
class TaskBasic;
}

namespace Core_RemoteAccess {

class InterfaceRemoteAccess_Callback {
public:
    virtual ~InterfaceRemoteAccess_Callback() = default;
    // An add-task page added the task.
    virtual void on_task_added(const Core_TaskManage::TaskBasic* task) = 0;
    // The panel started or stopped the task.
    virtual void on_task_changed(const Core_TaskManage::TaskBasic* task) = 0;
    // Not called by the panel.
    virtual void on_reserved() {}
    // The panel deleted a task.
    virtual void on_task_deleted() = 0;
    // The save folder the add-task forms propose.
    virtual void get_default_save_path(std::wstring& path) = 0;
};

}  // namespace Core_RemoteAccess
