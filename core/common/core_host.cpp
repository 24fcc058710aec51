#include "core/common/core_host.h"

#include "core/common/core_globals.h"
#include "core/common/fatal_error.h"
#include "core/common/message_queue.h"
#include "core/common/timer_queue.h"
#include "platform/thread_id.h"

#include <string>


namespace Core_Common {

CoreHost::CoreHost(InterfaceMessageCallback* wake)
    : wake_(wake), pump_thread_(platform::current_thread_id()) {
    if (wake_) MessageQueue::set_wake_callback(wake_);
}

CoreHost::~CoreHost() { shutdown(); }

void CoreHost::register_module(std::string name, factory_t factory) {
    table_.push_back(entry_t{std::move(name), std::move(factory)});
}

void CoreHost::create_modules() {
    delete_modules();
    shut_down_ = false;
    if (wake_) MessageQueue::set_wake_callback(wake_);
    modules_.reserve(table_.size());
    for (const entry_t& entry : table_) {
        InterfaceModule* module = entry.factory();
        module->set_name(entry.name);
        modules_.push_back(module);
    }
}

void CoreHost::initialize_modules() {
    pump_thread_ = platform::current_thread_id();
    for (InterfaceModule* m : modules_) m->do_initialize();
}

void CoreHost::start_modules() {
    for (InterfaceModule* m : modules_) m->do_start();
}

void CoreHost::start_core() {
    create_modules();
    initialize_modules();
    start_modules();
}

void CoreHost::core_tick() {
    TimerQueue* timers = TimerQueue::main();
    const std::uint32_t owner = timers ? timers->owner_thread() : pump_thread_;
    const std::uint32_t caller = platform::current_thread_id();
    if (caller != owner) crash(6, owner, caller);
    // Watched with the debug switch on: the window must stay responsive at
    // full download speed, so a tick should compute and never wait.
    const bool watched = ticks_watched_ || core_debug_enabled.load(std::memory_order_relaxed);
    if (watched) tick_watch_.start();
    slowest_work_t slowest;
    slowest_work_t* noted = watched ? &slowest : nullptr;
    if (timers) timers->tick(noted);
    if (MessageQueue* messages = MessageQueue::current()) messages->dispatch(drain_budget_ms_, noted);
    if (watched) tick_watch_.finish(slowest);
}

void CoreHost::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    for (InterfaceModule* m : modules_) m->do_prepare_stop();
    for (const char* name : core_modules_stopped_first) {
        if (InterfaceModule* m = find(name)) m->do_stop();
    }
    // The three above are skipped by the state guard.
    for (InterfaceModule* m : modules_) m->do_stop();
    // Reverse iterators rather than a ranges view: the fuzz build's clang 14
    // cannot compile libstdc++ 12's views.
    for (auto it = modules_.rbegin(); it != modules_.rend(); ++it) (*it)->do_uninitialize();
    delete_modules();
    if (wake_ && MessageQueue::wake_callback() == wake_) MessageQueue::set_wake_callback(nullptr);
}

InterfaceModule* CoreHost::find(std::string_view name) const {
    for (InterfaceModule* m : modules_) {
        if (m->name() == name) return m;
    }
    return nullptr;
}

void CoreHost::delete_modules() {
    // Each module's destructor also clears its class's instance pointer.
    for (InterfaceModule* m : modules_) delete m;
    modules_.clear();
}

}  // namespace Core_Common
