#pragma once
// Running programs from the tests with their output captured: an argument
// vector, never a shell.
#include "platform/process_spawn.h"
#include "tests/support/file_contents.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// The program's output until it ends, and its exit status. The time-out
// bounds the reading too: a program that leaves a child holding its output
// open (or one that hangs) does not hold the test beyond timeout_ms. The
// pipe is close-on-exec, so a program another thread starts meanwhile (the
// program under test, a peer) does not inherit its writing end and keep the
// read waiting until that program ends.
inline run_result_t run_program(const std::vector<std::string>& arguments, int timeout_ms = 60000) {
    run_result_t result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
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
    if (!started) {
        close(pipe_fds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Readable once the program has ended: what it wrote is in the pipe by
    // then, and a child of its that holds the pipe open is not waited for.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    bool program_ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd polled[2] = {{pipe_fds[0], POLLIN, 0}, {ended, POLLIN, 0}};
        const int ready = poll(polled, ended >= 0 && !program_ended ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (polled[1].revents != 0) {
            // Take what is there without waiting for the pipe's end.
            program_ended = true;
            fcntl(pipe_fds[0], F_SETFL, fcntl(pipe_fds[0], F_GETFL) | O_NONBLOCK);
        }
        if (polled[0].revents == 0 && !program_ended) continue;
        char buffer[4096];
        ssize_t got;
        while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
            if (!program_ended) break;
        }
        if (got == 0 || program_ended) break;
    }
    if (ended >= 0) close(ended);
    close(pipe_fds[0]);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    result.status = wait_program(pid, static_cast<int>(std::max<long long>(left.count(), 1)));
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
