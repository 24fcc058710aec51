#include "core/taskmanage/interface_task_manage.h"

namespace Core_TaskManage {

void InterfaceTaskManage::initialize() {}
void InterfaceTaskManage::start() {}
void InterfaceTaskManage::stop() {}
void InterfaceTaskManage::uninitialize() {}

}  // namespace Core_TaskManage
