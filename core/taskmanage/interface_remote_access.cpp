#include "core/taskmanage/interface_remote_access.h"

namespace Core_RemoteAccess {

void InterfaceRemoteAccess::initialize() {}
void InterfaceRemoteAccess::start() {}
void InterfaceRemoteAccess::stop() {}
void InterfaceRemoteAccess::uninitialize() {}

}  // namespace Core_RemoteAccess
