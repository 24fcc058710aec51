// The README's commands for running without a display, taken from the README
// itself and run as written (the build's run_sample.sh standing in for
// ./scripts/run.sh, which ends by starting it): under Debian's plain
// xvfb-run, with no window manager, the recipe presses Download Now! and
// reads the title up to 100%, the file arrives whole, and ending the run
// command (as Ctrl+C does) ends the program with its tracker and seeder; the
// title command reads the main window's title, not a hidden helper window's.
#include "core/common/string_utils.h"
#include "tests/app/gui/x11_window.h"
#include "tests/app/process_helpers.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_program.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv_e2e {
namespace {

namespace fs = std::filesystem;

const std::string run_command = "./scripts/run.sh";

// The README's indented command block that begins with `first_line`, without
// its indent; empty when there is none.
std::string readme_block(const std::string& first_line) {
    std::istringstream lines(qv_test::read_bytes(QV_README));
    std::string block;
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (!inside && line.rfind("    " + first_line, 0) == 0) inside = true;
        if (!inside) continue;
        if (line.rfind("    ", 0) != 0) break;
        block += line.substr(4) + "\n";
    }
    return block;
}

// The README's command in backquotes that begins with `start`; empty when
// there is none. (A command may run over a line break, which stands for a
// space.)
std::string readme_inline_command(const std::string& start) {
    const std::string text = Core_Common::replace_all_copy(qv_test::read_bytes(QV_README), "\n", " ");
    const std::size_t at = text.find("`" + start);
    if (at == std::string::npos) return {};
    const std::size_t end = text.find('`', at + 1);
    return text.substr(at + 1, end - at - 1);
}

class ReadmeRecipe : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under Xvfb (tests/e2e/run_isolated.sh)";
        // The sample's tracker takes its fixed port: only in a network
        // namespace of the test's own.
        if (::geteuid() != 0) GTEST_SKIP() << "the sample's fixed tracker port needs a network namespace (root)";
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        setenv("LANG", "en_US.UTF-8", 1);
        setenv("QUILLMAR_SERVICE_HOST", "127.0.0.1", 1);
        fs::create_directories(run_folders());
        setenv("TMPDIR", run_folders().c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }

    std::string run_folders() const { return dir_.file("tmp"); }
    std::string sample() const {
        return qv_test::read_bytes(fs::path(QV_SAMPLE_RUNNER).parent_path().string() + "/sample/data/sample.bin");
    }
    // Nothing of the run is left: no tracker, no seeder, no run folder.
    void expect_all_ended() {
        std::vector<std::string> left = qv_test::processes_naming(run_folders() + "/quillmarvuru-sample");
        for (int i = 0; i < 100 && !left.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            left = qv_test::processes_naming(run_folders() + "/quillmarvuru-sample");
        }
        EXPECT_EQ(left, std::vector<std::string>());
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(run_folders()))
            if (entry.path().filename().string().rfind("quillmarvuru-sample", 0) == 0)
                files.push_back(entry.path().string());
        EXPECT_EQ(files, std::vector<std::string>());
    }

    qv_test::TempDir dir_;
};

TEST_F(ReadmeRecipe, UnderPlainXvfbRunDownloadNowIsPressedAndTheTitleReadUpTo100) {
    const std::string recipe = readme_block("xvfb-run -a sh -c '" + run_command + " &");
    ASSERT_NE(recipe, "") << "the README's recipe";
    const std::string output = dir_.file("recipe.out");
    std::string command = Core_Common::replace_all_copy(recipe, run_command, QV_SAMPLE_RUNNER);
    command.pop_back();  // the last line break
    const pid_t recipe_pid = qv_test::spawn_test_program({"sh", "-c", command + " >" + output + " 2>&1"});
    ASSERT_GT(recipe_pid, 0);
    const std::regex complete("(^|\n)100% - Sample Download QuillmarVuru\n");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (!std::regex_search(qv_test::read_bytes(output), complete) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(std::regex_search(qv_test::read_bytes(output), complete)) << qv_test::read_bytes(output);
    // The file takes its own name once written whole.
    const std::string downloaded = dir_.file("Downloads/sample.bin");
    ASSERT_EQ(sample().size(), 1048576u);
    while (qv_test::read_bytes(downloaded) != sample() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(qv_test::read_bytes(downloaded) == sample())
        << downloaded << " holds " << qv_test::read_bytes(downloaded).size() << " bytes";

    // Still running (seeding) until ended, as Ctrl+C ends the run command.
    EXPECT_EQ(::waitpid(recipe_pid, nullptr, WNOHANG), 0);
    // This test's run command only (its TMPDIR is the test's own), not
    // another case's.
    for (const std::string& runner : qv_test::processes_naming(std::string("sh ") + QV_SAMPLE_RUNNER)) {
        const pid_t pid = static_cast<pid_t>(std::stol(runner));
        if (qv_test::read_bytes("/proc/" + std::to_string(pid) + "/environ").find("TMPDIR=" + run_folders() + '\0') !=
            std::string::npos)
            ::kill(pid, SIGTERM);
    }
    EXPECT_EQ(qv_test::wait_program(recipe_pid, 60000), 0) << qv_test::read_bytes(output);
    expect_all_ended();
}

TEST_F(ReadmeRecipe, TheTitleCommandReadsTheMainWindowsProgress) {
    const std::string command = readme_inline_command("xdotool search --onlyvisible");
    ASSERT_NE(command.find(" getwindowname"), std::string::npos) << "the README's title command: " << command;
    const pid_t runner = qv_test::spawn_test_program({QV_SAMPLE_RUNNER});
    ASSERT_GT(runner, 0);
    // Asked as a user would, again until the window is there.
    qv_test::run_result_t read;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        read = qv_test::run_program({"sh", "-c", command}, 10000);
    } while (read.status != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(read.status, 0) << read.output;
    EXPECT_TRUE(std::regex_match(read.output, std::regex("[0-9.]+% - Sample Download QuillmarVuru\n"))) << read.output;
    // Closed through its close box, the program and the run command end.
    const qv_test::run_result_t ids = qv_test::run_program(
        {"xdotool", "search", "--onlyvisible", "--name", "% - Sample Download QuillmarVuru$"}, 10000);
    ASSERT_EQ(ids.status, 0) << ids.output;
    EXPECT_TRUE(qv_test::close_window(std::stoul(ids.output)));
    EXPECT_EQ(qv_test::wait_program(runner, 60000), 0);
    expect_all_ended();
}

}  // namespace
}  // namespace qv_e2e
