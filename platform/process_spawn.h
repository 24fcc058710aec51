#pragma once
// Starting programs with an argument vector (never through a shell), and
// waiting for them with a time limit.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Starts argv[0] (looked up in PATH when it holds no '/') with argv, in
// directory when that is not empty. Returns the process id, or -1.
pid_t spawn_process(const std::vector<std::string>& argv, const std::string& directory = {});

enum class wait_result_enum { exited, timed_out, failed };

// Waits for the process to end, at most timeout_ms (0: without limit).
// exit_code is the exit status, or 128 + signal for a killed process. A
// process that outlives the wait is left running and reaped in the
// background later.
wait_result_enum wait_process(pid_t pid, std::uint32_t timeout_ms, int& exit_code);

// Lets a process run on without a waiter; it is reaped when it ends so no
// zombie stays behind.
void reap_in_background(pid_t pid);
// The same, and `ended` gets its exit code (as wait_process gives it, -1
// when the wait failed) on the reaping thread once it ends.
void reap_in_background(pid_t pid, std::function<void(int exit_code)> ended);

// Starts path with argv (NULL-terminated) and the current environment using
// only async-signal-safe calls, for a signal handler; does not wait.
// Returns the process id, or -1.
pid_t spawn_process_signal_safe(const char* path, char* const argv[]);

// Spawns and waits; the exit code, or -1 when the program could not be
// started or did not end within timeout_ms.
int run_process(const std::vector<std::string>& argv, std::uint32_t timeout_ms);

// Splits a command-line text the way the Windows shell passes parameters:
// blanks separate, double quotes group, \" is a literal quote.
std::vector<std::string> split_command_line(const std::string& text);

}  // namespace platform
