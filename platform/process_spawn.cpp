#include "platform/process_spawn.h"

#include <boost/tokenizer.hpp>

#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {
namespace {

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const std::string& directory) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with default signal handling and an empty mask,
    // whatever the crash reporter or a worker thread has set up here.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

pid_t spawn_process_signal_safe(const char* path, char* const argv[]) {
    // _Fork runs no fork handlers, so it is safe where fork() is not.
    const pid_t pid = ::_Fork();
    if (pid != 0) return pid;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ::execve(path, argv, environ);
    ::_exit(127);
}

wait_result_enum wait_process(pid_t pid, std::uint32_t timeout_ms, int& exit_code) {
    exit_code = -1;
    if (pid <= 0) return wait_result_enum::failed;
    if (timeout_ms != 0) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return wait_result_enum::failed;
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
            ready = ::poll(&p, 1, static_cast<int>(std::min<std::uint32_t>(timeout_ms, 0x7fffffff)));
        } while (ready < 0 && errno == EINTR);
        ::close(fd);
        if (ready == 0) {
            reap_in_background(pid);
            return wait_result_enum::timed_out;
        }
        if (ready < 0) return wait_result_enum::failed;
    }
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != pid) return wait_result_enum::failed;
    exit_code = exit_code_of(status);
    return wait_result_enum::exited;
}

void reap_in_background(pid_t pid) {
    if (pid <= 0) return;
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

int run_process(const std::vector<std::string>& argv, std::uint32_t timeout_ms) {
    const pid_t pid = spawn_process(argv);
    int code = -1;
    if (wait_process(pid, timeout_ms, code) != wait_result_enum::exited) return -1;
    return code;
}

std::vector<std::string> split_command_line(const std::string& text) {
    using separator = boost::escaped_list_separator<char>;
    std::vector<std::string> out;
    try {
        boost::tokenizer<separator> tokens(text, separator("\\", " \t", "\""));
        for (const std::string& t : tokens)
            if (!t.empty()) out.push_back(t);
    } catch (const boost::escaped_list_error&) {
        // An unmatched quote or a bad escape: blanks alone separate.
        boost::tokenizer<boost::char_separator<char>> plain(text, boost::char_separator<char>(" \t"));
        out.assign(plain.begin(), plain.end());
    }
    return out;
}

}  // namespace platform
