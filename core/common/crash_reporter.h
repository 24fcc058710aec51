#pragma once
// The crash reporter: when a worker thread lets an exception escape, or any
// thread takes a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT), it
// writes CRASHLOG.TXT (UTF-16LE with a byte order mark) and CRASHLOG.DAT in
// the current folder, starts the report program when one lies beside the
// executable, and ends the process with exit code 100.
//
// Writing the report allocates nothing and uses only async-signal-safe
// calls, so the same writer serves the signal handler (running on the
// thread's alternate stack) and the thread guard's hook. Linux has no
// minidump, so no CRASH.DMP is written.
#include "platform/cpu_context.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Core_Common {

// Exception codes the report names; signals are mapped onto them.
enum : std::uint32_t {
    exception_access_violation = 0xC0000005u,
    exception_in_page_error = 0xC0000006u,
    exception_datatype_misalignment = 0x80000002u,
    exception_illegal_instruction = 0xC000001Du,
    exception_privileged_instruction = 0xC0000096u,
    exception_int_divide_by_zero = 0xC0000094u,
    exception_int_overflow = 0xC0000095u,
    exception_stack_overflow = 0xC00000FDu,
    // abort(): the process asked to end itself.
    exception_fatal_app_exit = 0x40000015u,
};

// What write_crash_report is told about the fault.
struct crash_exception_t {
    std::uint32_t code = 0;
    platform::cpu_context_t context;
    // An access violation carries whether it wrote and where.
    bool has_access_info = false;
    bool access_was_write = false;
    std::uint64_t access_address = 0;
};

struct crash_reporter_config_t {
    // The report program, started with the executable's file name as its
    // only argument; empty: "CrashReport" in the executable's folder.
    std::string report_program;
};

// The report file names, created in the current folder.
constexpr const char* crash_log_file = "CRASHLOG.TXT";
constexpr const char* crash_data_file = "CRASHLOG.DAT";
// Reports are written out whenever more than this many UTF-16 units wait.
constexpr std::size_t crash_report_flush_units = 130048;

// Reads what a report needs from the system once (executable, user,
// operating system, processors, time zone), plugs the reporter into the
// worker-thread guard (with an alternate signal stack per guarded thread)
// and installs the fatal-signal handlers. Called once at start-up, before
// worker threads run; calling it again refreshes the settings.
void install_crash_reporter(const crash_reporter_config_t& config = {});

// Writes the report. Returns 1 (the caller ends the process with exit code
// 100) or 0 when CRASHLOG.TXT cannot be created (the caller lets the fault
// take its default course). A second report in a process ends the process
// at once with exit code 100 after letting a report in progress finish.
int write_crash_report(const crash_exception_t& info, const char* caller);

// The report's name for an exception code: "an Access Violation", ...,
// "an Unknown exception type".
const char* exception_text(std::uint32_t code);

// The exception code for a fatal signal; stack_overflow marks a SIGSEGV
// close to the stack pointer.
std::uint32_t exception_code_for_signal(int signal, int si_code, bool stack_overflow);

// The two piece-cache figures the report shows: its byte count and the bytes
// of its allocated blocks (kept current by the piece cache).
void set_piece_cache_crash_figures(std::uint32_t cache_bytes, std::uint32_t block_bytes);

}  // namespace Core_Common

namespace Core_Socket {
// The socket layer's start-up text shown by the crash report: "n/a" until
// the socket module sets it.
extern std::atomic<const wchar_t*> socket_startup_text;
}  // namespace Core_Socket
