// The program's start raises the soft open-file limit to the hard one; the
// programs it starts get the limit it had before.
#include "platform/open_file_limit.h"
#include "tests/support/spawned_script.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(OpenFileLimit, ProgramsItStartsGetTheLimitItHadBeforeRaisingIt) {
    qv_test::TempDir temp;
    // In a child of the test, which keeps its own limits.
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{256, 1024};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        if (platform::raise_open_file_limit() != 1024) ::_exit(3);
        // What `ulimit -Sn` says in a program started either way.
        for (bool signal_safe : {false, true}) {
            if (qv_test::spawned_script_output("ulimit -Sn", temp.file("limit"), signal_safe) != "256\n")
                ::_exit(signal_safe ? 5 : 4);
        }
        // A limit the process set itself since is handed on as it is.
        limit.rlim_cur = 300;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(6);
        if (qv_test::spawned_script_output("ulimit -Sn", temp.file("limit"), false) != "300\n") ::_exit(7);
        // The process itself kept what it set.
        ::_exit(platform::open_file_limit() == 300 ? 0 : 8);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

}  // namespace
