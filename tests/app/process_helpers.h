#pragma once
// Running programs from the tests with their output captured: an argument
// vector, never a shell.
#include "platform/process_spawn.h"
#include "tests/support/file_contents.h"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace qv_test {

struct run_result_t {
    int status = -1;     // exit status, or -1 when the program did not end in time
    std::string output;  // standard output and standard error together
};

// Waits up to timeout_ms; the exit status, or -1 (the program is killed).
inline int wait_program(pid_t pid, int timeout_ms) {
    int code = -1;
    if (platform::wait_process(pid, static_cast<std::uint32_t>(timeout_ms), code) ==
        platform::wait_result_enum::exited)
        return code;
    kill(pid, SIGKILL);
    platform::wait_process(pid, 5000, code);
    return -1;
}

inline run_result_t run_program(const std::vector<std::string>& arguments, int timeout_ms = 60000) {
    run_result_t result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = -1;
    const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (started) {
        char buffer[4096];
        ssize_t got;
        while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) result.output.append(buffer, got);
    }
    close(pipe_fds[0]);
    if (started) result.status = wait_program(pid, timeout_ms);
    return result;
}

// Every other process whose command line mentions the text, as
// "<id>: <command line>".
inline std::vector<std::string> processes_naming(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos || name == std::to_string(getpid())) continue;
        std::string command = read_bytes(entry.path() / "cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find(text) != std::string::npos) found.push_back(name + ": " + command);
    }
    return found;
}

}  // namespace qv_test
