#pragma once
// The guard every worker thread body runs under, and the crash hook it calls.
//
// A thread started through thread_basic runs its function inside
// run_guarded(). An exception that escapes the function does not unwind out of
// the thread (which would call std::terminate with no evidence); the guard
// catches it and hands it to the process-wide crash hook, which answers like an
// exception filter:
//
//   crash_filter_answer::execute_handler  the guard ends the whole process with
//                                         exit code 100 (crash_exit_code), at
//                                         once, without unwinding other threads;
//   crash_filter_answer::continue_search  the guard rethrows the exception, which
//                                         leaves the thread body and ends the
//                                         process through std::terminate (used by
//                                         a reporter that could not write its
//                                         report and must not claim to have
//                                         handled the crash).
//
// Until a crash reporter installs its own hook, default_crash_hook writes one
// line to stderr and answers execute_handler.
//
// Plugging in a crash reporter:
//   - set_crash_hook(&my_report) once at start-up, before worker threads run.
//     The hook runs on the crashing thread, inside the catch block, so
//     std::current_exception() and `throw;` work in it; event.exception holds
//     the same exception. Other threads keep running meanwhile; a reporter that
//     must write once per process keeps its own atomic first-report flag.
//     A hook that throws is treated as answering execute_handler.
//   - set_guarded_thread_hooks(enter, leave) to run per-thread set-up on every
//     guarded thread: `enter` runs on the new thread before its function (for
//     example to give it an alternate signal stack so that a SIGSEGV handler
//     can run after a stack overflow), `leave` after the function returned
//     normally. Signals themselves are the reporter's own business: its signal
//     handler does not pass through this guard.
//   - thread_helper::current_thread_name() gives the name of the crashing
//     thread for the report.
#include <cstdint>
#include <exception>
#include <functional>

namespace Core_Common {

// The exception code under which a C++ exception is reported.
constexpr std::uint32_t cpp_exception_code = 0xE06D7363u;

// The process exit code of a handled crash.
constexpr int crash_exit_code = 100;

// The caller text the thread guard reports itself under.
constexpr const char* thread_guard_caller = "Exception_Debuger";

enum class crash_filter_answer : int {
    continue_search = 0,
    execute_handler = 1,
};

// What the guard knows about an escaping exception.
struct crash_event_t {
    std::uint32_t code = cpp_exception_code;
    std::exception_ptr exception;   // the escaping exception
    const char* description = "";   // what() of a std::exception, else "unknown exception"
    const char* caller = thread_guard_caller;
    const char* thread_name = "";   // the guarded thread's name
};

using crash_hook_t = crash_filter_answer (*)(const crash_event_t& event);
using guarded_thread_hook_t = void (*)();

// Installs `hook` (nullptr restores the default) and returns the previous one.
crash_hook_t set_crash_hook(crash_hook_t hook);
crash_hook_t current_crash_hook();

// Writes "Unhandled exception on thread \"<name>\": <description>" to stderr
// and answers execute_handler.
crash_filter_answer default_crash_hook(const crash_event_t& event);

// Installs the per-thread hooks (either may be nullptr).
void set_guarded_thread_hooks(guarded_thread_hook_t enter, guarded_thread_hook_t leave);

// Runs `body` on the calling thread under the guard described above. Returns
// when `body` returns; never returns after an escaping exception.
void run_guarded(const std::function<void()>& body);

}  // namespace Core_Common
