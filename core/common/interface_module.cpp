/*
 * Guards a module's lifecycle: the state goes from 0 to 1, 2 and 3, then back to 1 and 0. A start
 * asked for in state 0 is ignored.
 */
#include "core/common/interface_module.h"

#include <ostream>

namespace Core_Common {

InterfaceModule::~InterfaceModule() = default;

void InterfaceModule::dump_status(std::ostream&) {}

template <class Operation>
void InterfaceModule::step(int required, int next, Operation operation) {
    if (state() != required) return;
    operation();
    // Pairs with the acquire load in state(): a thread that sees the new state also sees what the
    // operation wrote.
    state_.store(next, std::memory_order_release);
}

void InterfaceModule::do_initialize() {
    step(state_created, state_initialized, [this] { initialize(); });
}

void InterfaceModule::do_start() {
    step(state_initialized, state_running, [this] { start(); });
}

void InterfaceModule::do_prepare_stop() {
    step(state_running, state_stopping, [this] { prepare_stop(); });
}

void InterfaceModule::do_stop() {
    // Ends in initialised, so the module can be started again without a new initialise.
    step(state_stopping, state_initialized, [this] { stop(); });
}

void InterfaceModule::do_uninitialize() {
    step(state_initialized, state_created, [this] { uninitialize(); });
}

}  // namespace Core_Common
