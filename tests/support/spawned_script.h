#pragma once
// A shell script started through platform/process_spawn, the ordinary way or
// the crash reporter's (signal-safe) way, for tests of what a program the
// process starts inherits from it.
#include "platform/process_spawn.h"
#include "tests/support/shell.h"

#include <cstdio>
#include <string>

namespace qv_test {

// Runs `sh -c "<command> > <out>"` started the chosen way and gives what it
// wrote to `out`; empty when it could not be started or did not exit 0.
inline std::string spawned_script_output(const std::string& command, const std::string& out, bool signal_safe) {
    std::remove(out.c_str());
    const std::string script = command + " > " + shell_quote(out);
    pid_t pid = -1;
    if (signal_safe) {
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        pid = platform::spawn_process_signal_safe(argv[0], const_cast<char* const*>(argv));
    } else {
        pid = platform::spawn_process({"sh", "-c", script});
    }
    int code = -1;
    if (platform::wait_process(pid, 30000, code) != platform::wait_result_enum::exited || code != 0) return {};
    return read_bytes(out);
}

}  // namespace qv_test
