/*
 * Runs a thread body inside a try block and turns an exception that escapes it into one crash
 * event for a replaceable, process-wide hook, whose answer decides between ending the process and
 * rethrowing. The hook pointers are atomics shared by all guarded threads, and a null crash hook
 * stands for the default one.
 */
#include "core/common/crash_guard.h"

#include "core/common/thread_helper.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace Core_Common {
namespace {

std::atomic<crash_hook_t> g_crash_hook{nullptr};
std::atomic<guarded_thread_hook_t> g_enter_hook{nullptr};
std::atomic<guarded_thread_hook_t> g_leave_hook{nullptr};

crash_filter_answer ask_hook(const crash_event_t& event) {
    // Loaded once, so that the null test and the call see the same hook even if set_crash_hook
    // runs in between.
    crash_hook_t hook = g_crash_hook.load();
    if (!hook) hook = &default_crash_hook;
    try {
        return hook(event);
    } catch (...) {
        return crash_filter_answer::execute_handler;
    }
}

// Called inside the catch block that caught the escaping exception.
void report_escaping(const char* description) {
    crash_event_t event;
    event.exception = std::current_exception();
    event.description = description;
    event.thread_name = thread_helper::current_thread_name();
    // _exit skips atexit handlers and static destructors, which could pull objects away from
    // threads still running.
    if (ask_hook(event) == crash_filter_answer::execute_handler) _exit(crash_exit_code);
}

}  // namespace

crash_hook_t set_crash_hook(crash_hook_t hook) { return g_crash_hook.exchange(hook); }

crash_hook_t current_crash_hook() {
    crash_hook_t hook = g_crash_hook.load();
    return hook ? hook : &default_crash_hook;
}

crash_filter_answer default_crash_hook(const crash_event_t& event) {
    std::fprintf(stderr, "Unhandled exception on thread \"%s\": %s\n", event.thread_name,
                 event.description);
    std::fflush(stderr);
    return crash_filter_answer::execute_handler;
}

void set_guarded_thread_hooks(guarded_thread_hook_t enter, guarded_thread_hook_t leave) {
    g_enter_hook.store(enter);
    g_leave_hook.store(leave);
}

void run_guarded(const std::function<void()>& body) {
    try {
        // Both per-thread hooks run inside the try block, so an exception from them is reported
        // like one from the body; a body that throws skips leave.
        if (guarded_thread_hook_t enter = g_enter_hook.load()) enter();
        body();
        if (guarded_thread_hook_t leave = g_leave_hook.load()) leave();
    } catch (const std::exception& e) {
        report_escaping(e.what());
        throw;
    } catch (...) {
        report_escaping("unknown exception");
        throw;
    }
}

}  // namespace Core_Common
