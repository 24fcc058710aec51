// Starting programs with argument vectors, the desktop opener, the file
// manager call and the origin mark.
#include "platform/desktop_shell.h"
#include "platform/origin_mark.h"
#include "platform/process_spawn.h"
#include "tests/support/file_contents.h"
#include "tests/support/recording_program.h"
#include "tests/support/spawned_script.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string recording_program(const qv_test::TempDir& temp, const std::string& name,
                              const std::string& out, int code) {
    return qv_test::make_recording_program(temp.file(name), out, code);
}

// The replaced programs are process-wide state, so the destructor resets them even when a test
// stops at a failed assertion, and later tests see the defaults.
class DesktopPrograms : public ::testing::Test {
protected:
    ~DesktopPrograms() override { platform::set_desktop_programs("", ""); }
    qv_test::TempDir temp;
};

TEST(ProcessSpawn, ArgumentsReachTheProgramUnsplitAndUnexpanded) {
    // Double quotes group words and are removed, while single quotes are ordinary characters and
    // stay in the argument.
    qv_test::TempDir temp;
    // Blanks, quotes and shell syntax in an argument stay one literal argument.
    const auto args = platform::split_command_line("\"a b\" c;touch$(x) 'q'");
    ASSERT_EQ(3u, args.size());
    EXPECT_EQ("a b", args[0]);
    EXPECT_EQ("c;touch$(x)", args[1]);
    EXPECT_EQ("'q'", args[2]);

    std::vector<std::string> argv = {"touch"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The temporary folder is the working directory, so the relative names given to touch become
    // files there.
    const pid_t pid = platform::spawn_process(argv, temp.path());
    ASSERT_GT(pid, 0);
    int code = -1;
    // A limit of 0 has to wait for the exit, not just poll: touch may still be running at this
    // point.
    ASSERT_EQ(platform::wait_result_enum::exited, platform::wait_process(pid, 0, code));
    EXPECT_EQ(0, code);
    EXPECT_TRUE(std::filesystem::exists(temp.file("a b")));
    EXPECT_TRUE(std::filesystem::exists(temp.file("c;touch$(x)")));
    EXPECT_TRUE(std::filesystem::exists(temp.file("'q'")));
    // Exactly three entries: had "a b" been split, touch would have made a and b, and an expanded
    // $(x) would have changed the second name.
    EXPECT_EQ(3, std::distance(std::filesystem::directory_iterator(temp.path()),
                               std::filesystem::directory_iterator()));
}

TEST(ProcessSpawn, ExitCodesTimeoutsAndMissingPrograms) {
    EXPECT_EQ(3, platform::run_process({"sh", "-c", "exit 3"}, 10000));
    // A program that cannot be started gives -1, which an exit status of 0 to 255 cannot be
    // mistaken for.
    EXPECT_EQ(-1, platform::run_process({"qv-no-such-program-anywhere"}, 1000));
    EXPECT_EQ(-1, platform::spawn_process({}));

    const pid_t pid = platform::spawn_process({"sleep", "5"});
    ASSERT_GT(pid, 0);
    int code = 0;
    // Timing out leaves the process running and sets code to -1, replacing the 0 from above, so
    // the test has to end the sleep itself.
    EXPECT_EQ(platform::wait_result_enum::timed_out, platform::wait_process(pid, 50, code));
    EXPECT_EQ(-1, code);
    ::kill(pid, SIGTERM);  // the background reaper collects it
}

// A program started either way (the ordinary one, the crash reporter's)
// begins with default signal handling and an empty mask, whatever the
// process had set up: an ignored signal would otherwise stay ignored
// across the exec, a blocked one blocked.
TEST(ProcessSpawn, ProgramsStartWithDefaultSignalHandlingAndAnEmptyMask) {
    qv_test::TempDir temp;
    // The shell hands its own signal set-up on to grep unchanged.
    const std::string command = "exec grep -E '^Sig(Blk|Ign):' /proc/self/status";
    // In a child of the test, which keeps its own signal set-up.
    const pid_t child = ::fork();
    // The exit status tells which start failed: 2 for the ordinary one, 3 for the signal-safe one.
    if (child == 0) {
        ::signal(SIGUSR1, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
        for (const bool signal_safe : {false, true}) {
            // Both masks are hexadecimal with bit n-1 for signal n. Where SIGUSR1 is 10 and
            // SIGUSR2 is 12, a leaked ignore would show as 200 in SigIgn and a leaked block as 800
            // in SigBlk.
            if (qv_test::spawned_script_output(command, temp.file("signals"), signal_safe) !=
                "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n")
                ::_exit(signal_safe ? 3 : 2);
        }
        ::_exit(0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit status and counts as -1, so it fails here too.
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

TEST_F(DesktopPrograms, OpenerCanBeReplacedAndRestored) {
    EXPECT_EQ("xdg-open", platform::desktop_opener());
    platform::set_desktop_programs("/opt/opener", "");
    EXPECT_EQ("/opt/opener", platform::desktop_opener());
    platform::set_desktop_programs("", "");
    EXPECT_EQ("xdg-open", platform::desktop_opener());
}

TEST_F(DesktopPrograms, FileManagerCallCarriesAnEncodedUri) {
    // Slashes stay, while the blank, quotes, backslash and each byte of the UTF-8 é are
    // percent-encoded. The quote matters because the URI is later placed between single quotes in
    // the ShowItems argument, where a bare one would end the string early.
    EXPECT_EQ("file:///tmp/a%20b/%27q%27%5C%C3%A9.txt", platform::file_uri("/tmp/a b/'q'\\\xC3\xA9.txt"));

    const std::string out = temp.file("call");
    platform::set_desktop_programs("", recording_program(temp, "dbus", out, 0));
    EXPECT_TRUE(platform::file_manager_show_item("/srv/x y"));
    // The recording holds the word call, one argument per line and a closing blank line, so the
    // whole bracketed list is seen to arrive as a single argument.
    EXPECT_EQ(
        "call\n--session\n--timeout\n3\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
        "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n"
        "['file:///srv/x%20y']\n\n",
        qv_test::read_bytes(out));

    // The tool is started but exits with 1, and that status alone must turn the result into false.
    platform::set_desktop_programs("", recording_program(temp, "dbus_fails", temp.file("call2"), 1));
    EXPECT_FALSE(platform::file_manager_show_item("/srv/x"));
}

TEST_F(DesktopPrograms, RealDbusToolFailsWithoutASessionBus) {
    const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied before setenv, which may invalidate the pointer; old itself is used afterwards only
    // to tell whether the variable was set.
    const std::string saved = old ? old : "";
    // Nothing creates this socket, so connecting to the bus fails whatever session the tests run
    // in.
    const std::string socket = temp.file("no-bus");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
    EXPECT_FALSE(platform::file_manager_show_item("/tmp"));
    if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(OriginMark, WritesTheOriginAttribute) {
    qv_test::TempDir temp;
    const std::string file = temp.file("data.bin");
    // The temporary stream closes at the end of this statement, so the file exists with its
    // content before it is marked.
    std::ofstream(file) << "x";
    const std::string url = "http://example.org/a b?x=1";
    ASSERT_TRUE(platform::mark_origin_url(file, url));
    char value[256] = {};
    const ssize_t n = ::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
    if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no extended attributes on the temporary folder";
    // getxattr adds no terminating zero; the returned length n bounds the value.
    EXPECT_EQ(url, std::string(value, static_cast<std::size_t>(n)));

    EXPECT_FALSE(platform::mark_origin_url(temp.file("missing"), url));
}

}  // namespace
