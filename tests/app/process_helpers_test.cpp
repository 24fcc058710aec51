// run_program, which the end-to-end tests call from several threads at once
// (a watch of the window title beside the test's own steps) while they start
// long-lived programs: its pipe must reach only the program it runs, and its
// time-out must hold even when the pipe outlives the program.
#include "tests/app/process_helpers.h"
#include "tests/support/test_program.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The pipes the process holds on descriptors above standard error.
std::set<std::string> pipes_held(pid_t pid) {
    std::set<std::string> pipes;
    std::error_code error;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error)) {
        const std::string fd = it->path().filename().string();
        if (std::stoi(fd) <= 2) continue;
        const std::string target = fs::read_symlink(it->path(), error).string();
        if (target.starts_with("pipe:")) pipes.insert(target);
    }
    return pipes;
}

// A program another thread starts while run_program runs its own does not
// get the writing end of run_program's pipe (which would keep run_program
// reading until that program ended: an end-to-end case once waited on its
// title watch until CTest's time-out, the program under test holding the
// watch's pipe).
TEST(RunProgram, AProgramStartedMeanwhileHoldsNoneOfItsPipes) {
    // Pipes the test inherited, which every program it starts inherits too.
    const std::set<std::string> inherited = pipes_held(::getpid());
    std::atomic<bool> running{true};
    std::atomic<int> runs{0};
    std::thread runner([&] {
        while (running) {
            EXPECT_EQ(qv_test::run_program({"true"}, 10000).status, 0);
            ++runs;
        }
    });
    std::vector<pid_t> started;
    std::vector<std::string> leaked;
    for (int i = 0; i < 40; ++i) {
        const pid_t pid = qv_test::spawn_test_program({"sleep", "600"});
        ASSERT_GT(pid, 0);
        started.push_back(pid);
        for (const std::string& pipe : pipes_held(pid))
            if (!inherited.contains(pipe)) leaked.push_back(std::to_string(pid) + ": " + pipe);
    }
    running = false;
    // Before the join: a run that holds a leaked pipe ends with them.
    for (const pid_t pid : started) qv_test::stop_test_program(pid);
    runner.join();
    EXPECT_GT(runs.load(), 0);
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " pipes leaked, the first " << leaked.front();
}

// A program that leaves a child behind on its output: its output and status
// come back when it ends, not when the child does.
TEST(RunProgram, AChildHoldingTheOutputOpenIsNotWaitedFor) {
    const qv_test::run_result_t run = qv_test::run_program({"sh", "-c", "sleep 600 & echo $!"}, 300000);
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.output.empty());
    const pid_t child = std::stoi(run.output);
    EXPECT_EQ(::kill(child, SIGKILL), 0);
}

}  // namespace
