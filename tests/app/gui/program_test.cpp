// The real program under Xvfb: started, its window found and closed through
// the window manager protocol, its exit and debug log checked.
#include "tests/support/file_contents.h"
#include "tests/app/gui/x11_window.h"
#include "tests/app/package_folder.h"
#include "platform/process_spawn.h"
#include "tests/app/process_helpers.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

const char* const marker = "vrpjualvimdb_hdpxp_{0S0G6T42-7K3H-8P5F-M5T2-7U1N5R5U6L61}.ish";

// The id of the first window whose name matches the pattern, or 0.
unsigned long find_window(const std::string& name_pattern, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const qv_test::run_result_t found =
            qv_test::run_program({"xdotool", "search", "--onlyvisible", "--name", name_pattern});
        if (found.status == 0 && !found.output.empty()) return std::stoul(found.output);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

std::string window_name(unsigned long window) {
    std::string name = qv_test::run_program({"xdotool", "getwindowname", std::to_string(window)}).output;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

struct ProgramTest : testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
        setenv("HOME", dir.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        // The download's name lock is the test's own.
        setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
        setenv("LANG", "en_US.UTF-8", 1);
    }
    // A copy of the program in its own folder, with the debug marker.
    std::string program_copy(const std::string& name) {
        const std::string folder = dir.file(name);
        fs::create_directories(folder);
        qv_test::write_bytes(folder + "/" + marker, "");
        return folder + "/QuillmarVuru";
    }
    std::string log_of(const std::string& program) {
        return qv_test::read_bytes(fs::path(program).parent_path().string() + "/QuillmarVuru.log");
    }
    // Starts the program, expects a window named exactly `title` (or, with
    // `opened`, the title the main window takes once the download's torrent
    // is open: the progress, " - " and `title`), closes it and returns the
    // exit status.
    int run_and_close(const std::string& program, const std::string& title, bool opened = false) {
        const pid_t pid = platform::spawn_process({program});
        EXPECT_GT(pid, 0);
        const std::string pattern = (opened ? "^[0-9.]+% - " : "^") + title + "$";
        const unsigned long window = find_window(pattern, 60000);
        EXPECT_NE(window, 0u) << "no window named " << pattern;
        if (window == 0) {
            kill(pid, SIGKILL);
            return qv_test::wait_program(pid, 5000);
        }
        const std::string name = window_name(window);
        EXPECT_TRUE(opened ? name.size() > title.size() && name.compare(name.size() - title.size(), title.size(),
                                                                         title) == 0
                           : name == title)
            << name;
        EXPECT_TRUE(qv_test::close_window(window));
        return qv_test::wait_program(pid, 60000);
    }
    qv_test::TempDir dir;
};

TEST_F(ProgramTest, ACopyWithAPackageShowsItsWindowAndExitsWhenClosed) {
    const std::string package =
        qv_test::write_package_folder(dir.file("package"), qv_test::good_defines("Sample Download"));
    const std::string program = program_copy("with_package");
    const qv_test::run_result_t attached = qv_test::run_program(
        {QV_ATTACH_PACKAGE, "--exe", QV_PROGRAM, "--package", package, "--out", program});
    ASSERT_EQ(attached.status, 0) << attached.output;

    EXPECT_EQ(run_and_close(program, "Sample Download QuillmarVuru", true), 0);
    const std::string log = log_of(program);
    EXPECT_NE(log.find(" Program start.\r\n"), std::string::npos) << log;
    // The real window opened the embedded torrent over the running core.
    EXPECT_NE(log.find(" Open the torrent file in the resource.\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Start to listen port "), std::string::npos) << log;
    EXPECT_LT(log.find(" Start to listen port "), log.find(" Open the torrent file successfully.\r\n")) << log;
    EXPECT_LT(log.find(" Program start.\r\n"), log.find(" Program exit.\r\n")) << log;
    EXPECT_EQ(log.find("resouce"), std::string::npos) << log;
    // Written at exit even with every value at its default.
    const std::string settings = qv_test::read_bytes(dir.file("config/QuillmarVuru/settings.xml"));
    EXPECT_NE(settings.find("<QuillmarVuru>"), std::string::npos) << settings;
    EXPECT_NE(settings.find("<Settings/>"), std::string::npos) << settings;
}

TEST_F(ProgramTest, WithoutAUsablePackageTheProgramShowsTheBoxAndEnds) {
    // The plain program, and a copy whose package was attached without the
    // tool's check (not a ZIP).
    const std::string plain = program_copy("plain");
    fs::copy_file(QV_PROGRAM, plain);
    const std::string broken = program_copy("broken");
    const std::string junk = dir.file("junk.zip");
    qv_test::write_bytes(junk, "this is no zip archive");
    ASSERT_EQ(qv_test::run_program({"objcopy", "--add-section", std::string(".rsrc.ZIP.144=") + junk,
                                    "--set-section-flags", ".rsrc.ZIP.144=noload,readonly", QV_PROGRAM, broken})
                  .status,
              0);

    struct case_t {
        std::string program;
        const char* reason;
    };
    for (const case_t& c : {case_t{plain, "Program exit for failing to read resouce."},
                            case_t{broken, "Program exit for failing to parse resouce."}}) {
        // The toolkit's status for a refused start (-1); a crash or a
        // sanitizer report ends with another one.
        EXPECT_EQ(run_and_close(c.program, "QuillmarVuru"), 255) << c.program;
        const std::string log = log_of(c.program);
        EXPECT_EQ(log.find(" Program start.\r\n"), 23u) << log;
        EXPECT_NE(log.find(std::string(" ") + c.reason + "\r\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("Program exit.\r\n"), std::string::npos) << log;
    }
    // A refused start neither reads nor writes settings.
    EXPECT_FALSE(fs::exists(dir.file("config/QuillmarVuru")));
}

TEST_F(ProgramTest, TheSampleProgramOfTheRunCommandOpensItsWindow) {
    // The package the build makes and attaches: its title names the window.
    EXPECT_EQ(run_and_close(QV_SAMPLE_RUNNER, "Sample Download QuillmarVuru", true), 0);
}

TEST_F(ProgramTest, WithoutTheMarkerNothingIsLogged) {
    const std::string package = qv_test::write_package_folder(dir.file("package"), qv_test::good_defines("Quiet"));
    const std::string program = dir.file("QuillmarVuru");
    ASSERT_EQ(qv_test::run_program({QV_ATTACH_PACKAGE, "--exe", QV_PROGRAM, "--package", package, "--out", program})
                  .status,
              0);
    EXPECT_EQ(run_and_close(program, "Quiet QuillmarVuru", true), 0);
    EXPECT_FALSE(fs::exists(dir.file("QuillmarVuru.log")));
}

}  // namespace
