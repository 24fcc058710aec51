// The program's start raises the soft open-file limit to the hard one; the
// programs it starts get the limit it had before.
#include "platform/open_file_limit.h"
#include "platform/process_spawn.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Runs in a child, so the test process keeps its own limits.
int child_status(rlim_t soft, rlim_t hard, rlim_t expected) {
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{soft, hard};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        if (platform::open_file_limit() != soft) ::_exit(3);
        if (platform::raise_open_file_limit() != expected) ::_exit(4);
        if (platform::open_file_limit() != expected) ::_exit(5);
        // A second call finds nothing more to raise.
        ::_exit(platform::raise_open_file_limit() == expected ? 0 : 6);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
    EXPECT_EQ(child_status(256, 1024, 1024), 0);
}

TEST(OpenFileLimit, ALimitAlreadyAtTheHardOneStays) {
    EXPECT_EQ(child_status(512, 512, 512), 0);
}

// What `ulimit -Sn` says in a program started the ordinary way or the
// crash reporter's way; empty when it could not be started.
std::string child_limit(const qv_test::TempDir& temp, bool signal_safe) {
    const std::string out = temp.file("limit");
    std::remove(out.c_str());
    const std::string script = "ulimit -Sn > '" + out + "'";
    pid_t pid = -1;
    if (signal_safe) {
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        pid = platform::spawn_process_signal_safe(argv[0], const_cast<char* const*>(argv));
    } else {
        pid = platform::spawn_process({"sh", "-c", script});
    }
    int code = -1;
    if (platform::wait_process(pid, 30000, code) != platform::wait_result_enum::exited || code != 0) return {};
    return qv_test::read_bytes(out);
}

TEST(OpenFileLimit, ProgramsItStartsGetTheLimitItHadBeforeRaisingIt) {
    qv_test::TempDir temp;
    // In a child of the test, which keeps its own limits.
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{256, 1024};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        if (platform::raise_open_file_limit() != 1024) ::_exit(3);
        for (bool signal_safe : {false, true}) {
            if (child_limit(temp, signal_safe) != "256\n") ::_exit(signal_safe ? 5 : 4);
        }
        // A limit the process set itself since is handed on as it is.
        limit.rlim_cur = 300;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(6);
        if (child_limit(temp, false) != "300\n") ::_exit(7);
        // The process itself kept what it set.
        ::_exit(platform::open_file_limit() == 300 ? 0 : 8);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
