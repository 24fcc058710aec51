#pragma once
// Name lookups as a hosts file redirects them: a test body runs in a copy of
// the test program whose system answers names from a hosts file of its own.
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qv_test {

// Runs `body` in a copy of this test program whose system answers names
// from a hosts file of its own (a private mount namespace, made by Debian's
// unshare, with the file over /etc/hosts), so that a name other than
// "localhost" is answered with a loopback address as a hosts-file
// redirection would. The copy runs only the calling test; its output is
// shown when it fails.
inline void with_hosts_file(const std::string& hosts, const std::function<void()>& body) {
    if (std::getenv("QV_OWN_HOSTS_FILE")) return body();
    if (::geteuid() != 0) GTEST_SKIP() << "a hosts file of its own needs root (a private mount namespace)";
    qv_test::TempDir dir;
    const std::string file = dir.file("hosts");
    std::ofstream(file) << hosts;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    const std::string inner = "mount --make-rprivate / && mount --bind " + shell_quote(file) +
                              " /etc/hosts && QV_OWN_HOSTS_FILE=1 exec " +
                              shell_quote(std::filesystem::read_symlink("/proc/self/exe").string()) +
                              " --gtest_filter=" + shell_quote(filter);
    const auto copy = run_command("unshare -m sh -c " + shell_quote(inner) + " 2>&1");
    EXPECT_EQ(copy.status, 0) << copy.output;
    EXPECT_NE(copy.output.find("[  PASSED  ] 1 test"), std::string::npos) << copy.output;
}

// "tracker.example" is redirected to this machine, as a hosts file of a
// filter would; "web.localhost" is one of this machine's own names.
inline const char* const redirecting_hosts =
    "127.0.0.1 localhost\n127.0.0.1 tracker.example web.localhost\n";

}  // namespace qv_test
