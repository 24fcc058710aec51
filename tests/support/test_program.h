#pragma once
// Programs a test starts (servers, trackers, other clients, the program
// itself) end with the test process: they run under `setpriv --pdeathsig
// KILL`, which keeps their process id. A test that crashes or aborts thus
// leaves nothing behind that holds CTest's output pipe, which CTest would
// otherwise wait on until its time-out.
#include "platform/process_spawn.h"

#include <signal.h>

#include <string>
#include <vector>

namespace qv_test {

inline pid_t spawn_test_program(std::vector<std::string> argv, const std::string& directory = {}) {
    argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
    return platform::spawn_process(argv, directory);
}

// Asks the program to end (SIGTERM) and kills it when it has not ended
// within five seconds; always reaps it.
inline void stop_test_program(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int code = 0;
    if (platform::wait_process(pid, 5000, code) != platform::wait_result_enum::exited) {
        ::kill(pid, SIGKILL);
        platform::wait_process(pid, 5000, code);
    }
}

}  // namespace qv_test
