// The program's start raises the soft open-file limit to the hard one.
#include "platform/open_file_limit.h"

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

}  // namespace
