/*
 * Checks the debug log by writing lines through app_log and reading the file's bytes back from a
 * temporary folder. The switch and the folder given to set_app_log outlast the call, so each test
 * sets them before it logs and the fixture switches logging off at the end. Where the exact time
 * matters, a fake clock is set first, which makes the whole line predictable.
 */
#include "app/app_log.h"

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>

#include <unistd.h>

namespace {

// "####.##.## ##:##:##.### " then the message and CR LF; '#' is a digit.
bool is_log_line(const std::string& line, const std::string& message) {
    const std::string mask = "####.##.## ##:##:##.### ";
    // The 2 is for CR LF. Checking the size first also keeps the indexing below within the line.
    if (line.size() != mask.size() + message.size() + 2) return false;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
        if (mask[i] == '#' ? !digit : line[i] != mask[i]) return false;
    }
    return line.compare(mask.size(), std::string::npos, message + "\r\n") == 0;
}

struct AppLogTest : testing::Test {
    // The destructor body runs before the members are destroyed, so logging is off before the
    // folder object goes away.
    ~AppLogTest() override { set_app_log(false, ""); }
    qv_test::TempDir folder;
    std::string log_file() const { return folder.file("QuillmarVuru.log"); }
};

TEST_F(AppLogTest, OutsideDebugModeNothingIsWritten) {
    set_app_log(false, folder.path());
    app_log(L"Program start.");
    EXPECT_FALSE(std::filesystem::exists(log_file()));
}

TEST_F(AppLogTest, LinesAreAppendedInTheLineFormat) {
    qv_test::write_bytes(log_file(), "earlier line\r\n");
    set_app_log(true, folder.path());
    app_log(L"Program start.");
    app_log(L"Program exit.");
    const std::string text = qv_test::read_bytes(log_file());
    ASSERT_EQ(text.rfind("earlier line\r\n", 0), 0u);
    // The earlier line takes 14 bytes, 12 letters and blanks plus CR LF, so the first new line
    // starts at 14 and the second just after the next CR LF.
    const std::size_t second = text.find("\r\n", 14) + 2;
    EXPECT_TRUE(is_log_line(text.substr(14, second - 14), "Program start.")) << text;
    EXPECT_TRUE(is_log_line(text.substr(second), "Program exit.")) << text;
}

TEST_F(AppLogTest, TimeKeepsExactlyThreeDecimalsAndMessageIsUtf8) {
    qv_test::FakeClock clock;
    clock.set_local({2011, 5, 26, 10, 20, 30, 123});
    EXPECT_EQ(app_log_time_text(), "2011.05.26 10:20:30.123");
    // Milliseconds are padded with zeros: 7 must read .007, as .7 would mean 700.
    clock.set_local({2011, 5, 26, 10, 20, 30, 7});
    EXPECT_EQ(app_log_time_text(), "2011.05.26 10:20:30.007");

    set_app_log(true, folder.path());
    app_log(L"Start to listen port 7000. \u00e9\u4e2d");
    // The clock still stands at 7 ms, so the file can be compared byte for byte. The two last
    // characters take two and three bytes in UTF-8.
    EXPECT_EQ(qv_test::read_bytes(log_file()),
              "2011.05.26 10:20:30.007 Start to listen port 7000. \xc3\xa9\xe4\xb8\xad\r\n");
}

TEST_F(AppLogTest, AnUnusableFolderIsSilent) {
    set_app_log(true, folder.file("missing/deeper"));
    app_log(L"Program start.");
    // The log must not create the folders that lead to its file.
    EXPECT_FALSE(std::filesystem::exists(folder.file("missing")));

    // A folder that cannot be written (the check means nothing for root).
    std::filesystem::permissions(folder.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    set_app_log(true, folder.path());
    app_log(L"Program start.");
    if (geteuid() != 0) {
        EXPECT_FALSE(std::filesystem::exists(log_file()));
    }
}

}  // namespace
