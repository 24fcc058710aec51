#include "core/common/core_host.h"

#include "core/common/core_globals.h"
#include "core/common/core_logger.h"
#include "core/common/fatal_error.h"
#include "core/common/interface_log.h"
#include "core/common/message_queue.h"
#include "core/common/timer_queue.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

#include <chrono>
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
    // With the debug switch on, each tick longer than any before it is
    // logged: the window must stay responsive at full download speed.
    const bool timed = core_debug_enabled.load(std::memory_order_relaxed);
    const auto started = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    const std::int64_t cpu_started = timed ? platform::thread_cpu_us() : 0;
    slowest_work_t slowest;
    if (timers) timers->tick(timed ? &slowest : nullptr);
    if (MessageQueue* messages = MessageQueue::current()) messages->dispatch(drain_budget_ms_, timed ? &slowest : nullptr);
    if (!timed) return;
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    const std::int64_t cpu = platform::thread_cpu_us() - cpu_started;
    if (cpu <= busiest_tick_cpu_us_ && took.count() <= longest_tick_us_) return;
    // The longest single piece of work in the tick, by its own duration.
    const std::string cause =
        slowest.name ? " (slowest: " + std::string(slowest.name) + ", " + std::to_string(slowest.us) + " us)" : "";
    if (cpu > busiest_tick_cpu_us_) {
        busiest_tick_cpu_us_ = cpu;
        busiest_tick_cause_ = cause;
        if (busiest_tick_cpu_us_ >= longest_tick_log_floor_us) {
            InterfaceLog::write("busiest core tick so far: " + std::to_string(busiest_tick_cpu_us_) + " us on the CPU" +
                                    busiest_tick_cause_,
                                log_core, log_level_debug);
        }
    }
    if (took.count() <= longest_tick_us_) return;
    longest_tick_us_ = took.count();
    longest_tick_cause_ = cause;
    if (longest_tick_us_ >= longest_tick_log_floor_us) {
        InterfaceLog::write("longest core tick so far: " + std::to_string(longest_tick_us_) + " us" + longest_tick_cause_,
                            log_core, log_level_debug);
    }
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
