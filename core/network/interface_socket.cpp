#include "core/network/interface_socket.h"

namespace Core_Socket {

void InterfaceSocket::initialize() {}
void InterfaceSocket::start() {}
void InterfaceSocket::stop() {}
void InterfaceSocket::uninitialize() {}

}  // namespace Core_Socket
