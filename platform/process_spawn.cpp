#include "platform/process_spawn.h"

#include "platform/open_file_limit.h"

#include <boost/tokenizer.hpp>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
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

// A child's last steps before its exec, either way it was started: the
// program gets default signal handling, an empty mask and the open-file
// limit the process had before raising it, whatever the crash reporter or a
// worker thread has set up here. Handlers go before the mask opens, so none
// of the process's runs in the child. Only async-signal-safe calls; not
// instrumented, as it may run on a child's borrowed stack.
__attribute__((no_sanitize("address", "undefined"))) void prepare_child_for_exec() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    restore_open_file_limit_in_child();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// What a starting child needs, in memory it shares with the process until
// it execs.
struct child_start_t {
    char* const* argv;
    const char* directory;  // null: the process's own
    int error;              // set by the child when the program could not be started
};

constexpr std::size_t child_stack_size = 256 * 1024;

#if !defined(__SANITIZE_THREAD__)
// The child's life between clone and exec. It shares the parent's memory
// (the parent waits meanwhile), so it only makes system calls and allocates
// nothing; it is not instrumented, so no sanitizer marks its borrowed stack.
__attribute__((no_sanitize("address", "undefined"))) int start_child(void* arg) {
    child_start_t& start = *static_cast<child_start_t*>(arg);
    // Every signal is still blocked here, so no handler of the process runs.
    if (start.directory && ::chdir(start.directory) != 0) {
        start.error = errno;
        ::_exit(127);
    }
    prepare_child_for_exec();
    ::execvp(start.argv[0], start.argv);
    start.error = errno;
    ::_exit(127);
}
#endif

#if defined(__SANITIZE_THREAD__)
// Under the thread sanitizer a child that shares the process's memory would
// run the sanitizer's interceptors (its table of signal handlers, the
// calling thread's state) on the process's own books: the child is a copy
// instead, and tells a failed start through a pipe closed by its exec.
pid_t start_child_copy(child_start_t& start) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int error = 0;
        if (start.directory && ::chdir(start.directory) != 0) error = errno;
        if (error == 0) {
            prepare_child_for_exec();
            ::execvp(start.argv[0], start.argv);
            error = errno;
        }
        [[maybe_unused]] const ssize_t written = ::write(fds[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(fds[1]);
    if (pid > 0) {
        int error = 0;
        ssize_t n;
        while ((n = ::read(fds[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (n == static_cast<ssize_t>(sizeof error)) start.error = error;
    }
    ::close(fds[0]);
    return pid;
}
#endif

}  // namespace

pid_t spawn_process(const std::vector<std::string>& argv, const std::string& directory) {
    if (argv.empty() || argv[0].empty()) return -1;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    child_start_t start{args.data(), directory.empty() ? nullptr : directory.c_str(), 0};

#if defined(__SANITIZE_THREAD__)
    const pid_t pid = start_child_copy(start);
    if (pid < 0) return -1;
#else
    void* stack = ::mmap(nullptr, child_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (stack == MAP_FAILED) return -1;
    // No handler of this process may run in the child while it shares the
    // process's memory: every signal stays blocked until the child has put
    // the default handling back.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid =
        ::clone(start_child, static_cast<char*>(stack) + child_stack_size, CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, child_stack_size);
    if (pid < 0) return -1;
#endif
    if (start.error != 0) {
        // The program could not be started: the child has ended already.
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        errno = start.error;
        return -1;
    }
    return pid;
}

pid_t spawn_process_signal_safe(const char* path, char* const argv[]) {
    // _Fork runs no fork handlers, so it is safe where fork() is not.
    const pid_t pid = ::_Fork();
    if (pid != 0) return pid;
    prepare_child_for_exec();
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

void reap_in_background(pid_t pid) { reap_in_background(pid, nullptr); }

void reap_in_background(pid_t pid, std::function<void(int exit_code)> ended) {
    if (pid <= 0) return;
    std::thread([pid, ended = std::move(ended)] {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(pid, &status, 0);
        } while (done < 0 && errno == EINTR);
        if (ended) ended(done == pid ? exit_code_of(status) : -1);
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
