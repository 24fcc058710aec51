/*
 * Runs the shell helpers against small recording programs instead of the real desktop tools. The
 * helpers build a command line, start programs or documents, show a file in the file manager over
 * D-Bus with the opener as fallback, and mark files with their source URL. Started programs are
 * separate processes, so the tests wait for a recording file or a callback before they look at the
 * outcome.
 */
#include "core/common/shell_helpers.h"

#include "platform/desktop_shell.h"
#include "tests/support/file_contents.h"
#include "tests/support/recording_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

namespace {

using namespace Core_Common;

// Recording stand-ins for the desktop's opener and the D-Bus tool.
class ShellHelpers : public ::testing::Test {
protected:
    void use_programs(int dbus_exit_code) {
        platform::set_desktop_programs(qv_test::make_recording_program(temp.file("opener"), opened),
                                       qv_test::make_recording_program(temp.file("dbus"), called,
                                                                       dbus_exit_code));
    }
    ~ShellHelpers() override { platform::set_desktop_programs("", ""); }

    // Polls, because the process that writes the file may not have got that far when the helper
    // returns.
    bool appears(const std::string& file) {
        return qv_test::wait_until([&] { return std::filesystem::exists(file); });
    }

    // Has to stay the first member: the two initialisers below call it, and members are
    // initialised in the order of declaration.
    qv_test::TempDir temp;
    std::string opened = temp.file("opened.txt");
    std::string called = temp.file("called.txt");
};

TEST_F(ShellHelpers, CommandsForProgramsAndDocuments) {
    use_programs(0);
    shell_execute_info_t program;
    program.file = path_t(L"/bin/echo");
    // Split at blanks, with quotes holding a piece together and then removed, so this makes two
    // arguments.
    program.parameters = L"-n \"two words\"";
    EXPECT_EQ((std::vector<std::string>{"/bin/echo", "-n", "two words"}), shell_command(program));
    program.run_as_admin = true;
    EXPECT_EQ((std::vector<std::string>{"pkexec", "/bin/echo", "-n", "two words"}), shell_command(program));

    shell_execute_info_t document;
    document.file = path_t(temp.wfile("report.pdf"));
    // Parameters count for programs only; the opener gets the document and nothing else.
    document.parameters = L"--ignored";
    EXPECT_EQ((std::vector<std::string>{temp.file("opener"), temp.file("report.pdf")}),
              shell_command(document));
    // The blank and the semicolon do not split the address: it reaches the opener as one argument.
    document.file = path_t(L"http://example.org/a?b=c;rm -rf /");
    EXPECT_EQ((std::vector<std::string>{temp.file("opener"), "http://example.org/a?b=c;rm -rf /"}),
              shell_command(document));
}

TEST_F(ShellHelpers, ExecuteWaitsInItsFolderAndReportsTimeouts) {
    shell_execute_info_t info;
    info.file = path_t(L"/usr/bin/touch");
    info.parameters = L"made \"with blank\"";
    // The names given to touch are relative, so the files turn up in temp only if the process
    // starts in this folder.
    info.directory = path_t(temp.wfile(""));
    // Without waiting, the existence checks below would race with touch.
    info.wait = true;
    ASSERT_TRUE(shell_execute(info));
    EXPECT_TRUE(std::filesystem::exists(temp.file("made")));
    EXPECT_TRUE(std::filesystem::exists(temp.file("with blank")));

    info.file = path_t(L"/bin/sleep");
    info.parameters = L"5";
    // The program needs 5 seconds and gets 50 ms, so the wait runs out and the call reports false.
    info.wait_ms = 50;
    EXPECT_FALSE(shell_execute(info));

    EXPECT_FALSE(shell_execute(shell_execute_info_t{}));
    // Neither this file nor the opener set below exists, so nothing can be started and the call
    // fails even without waiting.
    info.file = path_t(temp.wfile("missing-program"));
    info.wait = false;
    platform::set_desktop_programs(temp.file("no-opener-here"), "");
    EXPECT_FALSE(shell_execute(info));
}

TEST_F(ShellHelpers, ShowsTheFileThroughTheFileManager) {
    use_programs(0);
    qv_test::write_bytes(temp.file("movie one.mkv"), "x");
    EXPECT_TRUE(open_folder_select(path_t(temp.wfile("")), path_t(L"movie one.mkv")));
    ASSERT_TRUE(appears(called));
    // The file travels as a URI in an array of strings, with the blank encoded as %20.
    EXPECT_NE(std::string::npos, qv_test::read_bytes(called).find("['file://" + temp.path() + "/movie%20one.mkv']"));
    // A successful D-Bus call must not open the folder a second time through the opener.
    EXPECT_FALSE(std::filesystem::exists(opened));
}

TEST_F(ShellHelpers, FallsBackToOpeningTheFolder) {
    struct row {
        int dbus_exit;
        bool select;
        const wchar_t* file;
    };
    qv_test::write_bytes(temp.file("a.bin"), "x");
    // Each row has one reason to fall back: the D-Bus tool fails, selection is switched off, or
    // the file is not there.
    for (const row r : {row{1, true, L"a.bin"}, row{0, false, L"a.bin"}, row{0, true, L"not-there.bin"}}) {
        SCOPED_TRACE(r.file);
        // A recording left from the previous row would satisfy appears at once and hide an opener
        // that never ran.
        std::filesystem::remove(opened);
        std::filesystem::remove(called);
        use_programs(r.dbus_exit);
        EXPECT_TRUE(open_folder_select(path_t(temp.wfile("")), path_t(r.file), r.select));
        ASSERT_TRUE(appears(opened));
        EXPECT_EQ(temp.path() + "/\n", qv_test::read_bytes(opened));
    }
    // The folder argument names a regular file, which is refused instead of opened.
    EXPECT_FALSE(open_folder_select(path_t(temp.wfile("a.bin")), path_t(L"x"), true));
}

// A desktop without a program for folders: the opener starts and ends with
// a failure status (xdg-open's 3 or 4), or is not there at all.
TEST_F(ShellHelpers, AnOpenerThatFailsIsToldAndOneThatIsMissingRefused) {
    // Atomic because the callback may run on another thread. -100 is no exit status a process can
    // have, so it marks "not called yet".
    std::atomic<int> ended_with{-100};
    shell_execute_info_t info;
    info.file = path_t(temp.wfile(""));
    info.ended = [&](int exit_code) { ended_with = exit_code; };
    for (const int exit_code : {0, 4}) {
        SCOPED_TRACE(exit_code);
        ended_with = -100;
        platform::set_desktop_programs(qv_test::make_recording_program(temp.file("opener"), opened, exit_code), "");
        // True means that the opener was started. Its exit status, 4 included, arrives only
        // through ended.
        ASSERT_TRUE(shell_execute(info));
        EXPECT_TRUE(qv_test::wait_until([&] { return ended_with != -100; }));
        EXPECT_EQ(ended_with, exit_code);
    }

    std::atomic<bool> told{false};
    platform::set_desktop_programs(qv_test::make_recording_program(temp.file("opener"), opened, 3), "");
    EXPECT_TRUE(open_folder_select(path_t(temp.wfile("")), path_t(), false, [&] { told = true; }));
    EXPECT_TRUE(qv_test::wait_until([&] { return told.load(); }));

    platform::set_desktop_programs(temp.file("no-opener-here"), "");
    told = false;
    // Nothing could be started, so the return value carries the failure.
    EXPECT_FALSE(open_folder_select(path_t(temp.wfile("")), path_t(), false, [&] { told = true; }));
}

TEST_F(ShellHelpers, MarksEveryFileItCan) {
    qv_test::write_bytes(temp.file("one"), "1");
    qv_test::write_bytes(temp.file("two"), "2");
    const std::wstring source = L"http://tracker.example/\u00e9t\u00e9.torrent";
    EXPECT_TRUE(mark_downloaded_file(source, {}));
    // The missing file makes the result false but does not stop the loop: "two", which comes after
    // it, is examined below.
    EXPECT_FALSE(mark_downloaded_file(
        source, {path_t(temp.wfile("one")), path_t(temp.wfile("missing")), path_t(temp.wfile("two"))}));
    char value[256] = {};
    const ssize_t n = ::getxattr(temp.file("two").c_str(), "user.xdg.origin.url", value, sizeof value);
    // File systems without user attributes cannot show the result, so the rest is skipped there.
    if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no extended attributes here";
    EXPECT_EQ("http://tracker.example/\xC3\xA9t\xC3\xA9.torrent", std::string(value, static_cast<std::size_t>(n)));
}

}  // namespace
