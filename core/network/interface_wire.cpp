#include "core/network/interface_wire.h"

namespace Core_Wire {

void InterfaceWire::initialize() {}
void InterfaceWire::start() {}
void InterfaceWire::stop() {}
void InterfaceWire::uninitialize() {}

}  // namespace Core_Wire
