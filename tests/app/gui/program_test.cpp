// The real program under Xvfb: started, its window found and closed through
// the window manager protocol, its exit and debug log checked.
#include "tests/support/file_contents.h"
#include "tests/app/gui/x11_window.h"
#include "tests/GUI_wxCommon_include/gui/local_http_server.h"
#include "tests/app/package_folder.h"
#include "platform/process_spawn.h"
#include "tests/app/process_helpers.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const char* const marker = "vrpjualvimdb_hdpxp_{0S0G6T42-7K3H-8P5F-M5T2-7U1N5R5U6L61}.ish";

std::string window_name(unsigned long window) {
    std::string name = qv_test::run_program({"xdotool", "getwindowname", std::to_string(window)}).output;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    return name;
}

// The README's run command, which also starts the sample's tracker on the
// fixed port its torrent announces to: as root in a network namespace of its
// own, where that port is free.
std::vector<std::string> sample_run_command() {
    if (geteuid() != 0) return {QV_SAMPLE_RUNNER};
    return {"unshare", "-n", "sh", "-c", "ip link set lo up && exec \"$0\"", QV_SAMPLE_RUNNER};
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
        return run_and_close(std::vector<std::string>{program}, title, opened);
    }
    int run_and_close(const std::vector<std::string>& command, const std::string& title, bool opened) {
        const pid_t pid = platform::spawn_process(command);
        EXPECT_GT(pid, 0);
        const std::string pattern = (opened ? "^[0-9.]+% - " : "^") + title + "$";
        const unsigned long window = qv_test::find_window(pattern, 60000);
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

// The window's height as the window system reports it, or 0.
int window_height(unsigned long window) {
    const std::string shell =
        qv_test::run_program({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)}).output;
    const std::size_t at = shell.find("HEIGHT=");
    return at == std::string::npos ? 0 : std::atoi(shell.c_str() + at + 7);
}

TEST_F(ProgramTest, TheEmbeddedPageShowsWithoutAnOpenGLDriverInTheProgram) {
    qv_test::local_http_server server;
    server.add_page("/center", "<html><body style=\"background:#ff00ff\">center page</body></html>");
    server.hold("/center");  // until the window's first height is known
    const std::string package = qv_test::write_package_folder(
        dir.file("package"), "<torrent_file>a.torrent</torrent_file><title>Page Download</title>"
                             "<title_URL>http://127.0.0.1:1/title</title_URL><center_web_url>" +
                                 server.url("/center") + "</center_web_url>");
    const std::string program = program_copy("page");
    ASSERT_EQ(qv_test::run_program({QV_ATTACH_PACKAGE, "--exe", QV_PROGRAM, "--package", package, "--out", program})
                  .status,
              0);
    const pid_t pid = platform::spawn_process({program});
    ASSERT_GT(pid, 0);
    const unsigned long window = qv_test::find_window("^[0-9.]+% - Page Download QuillmarVuru$", 60000);
    EXPECT_NE(window, 0u);
    // The page (640 by 480) takes the place of the top picture once loaded,
    // and the window grows by the difference.
    const int before = window ? window_height(window) : 0;
    server.release("/center");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (window && window_height(window) < before + 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(server.count("/center"), 0);
    EXPECT_GE(window_height(window), before + 200) << "the page never showed";
    // Neither GTK's GL probe nor the web engine's renderer loaded a driver.
    const std::string maps = qv_test::read_bytes("/proc/" + std::to_string(pid) + "/maps");
    for (const char* driver : {"/dri/", "libGLX_mesa", "libEGL_mesa", "libLLVM"})
        EXPECT_EQ(maps.find(driver), std::string::npos) << driver;
    if (window) EXPECT_TRUE(qv_test::close_window(window));
    else kill(pid, SIGKILL);
    EXPECT_EQ(qv_test::wait_program(pid, 60000), 0);
}

TEST_F(ProgramTest, TheSampleProgramOfTheRunCommandOpensItsWindow) {
    // The package the build makes and attaches: its title names the window.
    EXPECT_EQ(run_and_close(sample_run_command(), "Sample Download QuillmarVuru", true), 0);
}

TEST_F(ProgramTest, TheRunCommandSeedsTheSampleSoDownloadNowCompletesItAndStopsTheSeedersAtExit) {
    if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root (unshare -n)";
    const std::string run_folders = dir.file("tmp");
    fs::create_directories(run_folders);
    setenv("TMPDIR", run_folders.c_str(), 1);
    const pid_t pid = platform::spawn_process(sample_run_command());
    unsetenv("TMPDIR");
    ASSERT_GT(pid, 0);
    const unsigned long window = qv_test::find_window("^[0-9.]+% - Sample Download QuillmarVuru$", 60000);
    ASSERT_NE(window, 0u);
    EXPECT_EQ(qv_test::processes_naming(run_folders).size(), 1u);  // opentracker, with its folder

    // Download Now! (the focused default button) by the keyboard, with no
    // folder chosen: the download goes to ~/Downloads.
    const std::string downloaded = dir.file("Downloads/sample.bin");
    // Pressed again (at most three times) while the download has not begun,
    // should the torrent open late on a loaded machine (the button is
    // enabled only then); the key only ever goes to this window.
    for (int attempt = 0; attempt < 3 && !fs::exists(downloaded); ++attempt) {
        ASSERT_TRUE(qv_test::focus_window(window, 10000));
        EXPECT_EQ(qv_test::press_keys_in(window, {"Return"}), 1u);
        const auto begun = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!fs::exists(downloaded) && std::chrono::steady_clock::now() < begun)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string sample = qv_test::read_bytes(fs::path(QV_SAMPLE_RUNNER).parent_path().string() +
                                                   "/sample/data/sample.bin");
    ASSERT_EQ(sample.size(), 1048576u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (qv_test::read_bytes(downloaded) != sample && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(qv_test::read_bytes(downloaded) == sample)
        << downloaded << " holds " << qv_test::read_bytes(downloaded).size() << " bytes";

    EXPECT_TRUE(qv_test::close_window(window));
    EXPECT_EQ(qv_test::wait_program(pid, 60000), 0);
    // The tracker and the seeder went with the program, and so did their
    // run folder.
    EXPECT_EQ(qv_test::processes_naming(run_folders), std::vector<std::string>());
    EXPECT_EQ(qv_test::processes_naming(fs::path(QV_SAMPLE_RUNNER).parent_path().string() + "/sample/package/sample.torrent"),
              std::vector<std::string>());
    EXPECT_TRUE(fs::is_empty(run_folders));
}

// Without a display the run command says in one line what to do (the
// README's xvfb-run) and starts nothing: no program, tracker or seeder.
TEST_F(ProgramTest, TheRunCommandWithoutADisplayNamesXvfbRunAndStartsNothing) {
    const std::string run_folders = dir.file("tmp");
    fs::create_directories(run_folders);
    const qv_test::run_result_t run = qv_test::run_program(
        {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "TMPDIR=" + run_folders, "QV_RUN_COMMAND=./scripts/run.sh",
         QV_SAMPLE_RUNNER},
        30000);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(std::count(run.output.begin(), run.output.end(), '\n'), 1) << run.output;
    EXPECT_NE(run.output.find("xvfb-run -a ./scripts/run.sh\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("GTK"), std::string::npos) << run.output;
    EXPECT_TRUE(fs::is_empty(run_folders));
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
