#pragma once
// The program's 22 core modules, in the order in which the host creates them.
namespace Core_Common {
class CoreHost;
}

// Registers every module class with its qualified name, in creation order.
void register_core_modules(Core_Common::CoreHost& host);
