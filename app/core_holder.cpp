#include "app/core_holder.h"

#include "app/core_module_manager.h"

CoreHolder::CoreHolder() = default;
CoreHolder::~CoreHolder() = default;

CoreHolder* CoreHolder::create() {
    destroy();
    auto* holder = new CoreHolder();
    set_instance(holder);
    return holder;
}

void CoreHolder::destroy() { delete instance(); }

void CoreHolder::create_manager(bool debug_mode) {
    if (!manager_) manager_ = std::make_unique<CoreModuleManager>(debug_mode);
}

void CoreHolder::delete_manager() { manager_.reset(); }
