/*
 * Checks what happens when an exception leaves the body of a guarded thread, and which hooks run
 * around such a body. Cases that end the process run in death-test children, where crash_on_worker
 * starts a named thread and the parent judges the exit status and stderr. The other tests run in
 * the test process itself and share its global hooks, so each one puts back the defaults before it
 * ends.
 */
#include "core/common/crash_guard.h"

#include "core/common/fatal_error.h"
#include "core/common/parallel_digest.h"
#include "core/common/thread_basic.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Core_Common;

// Prints what the guard handed over, so that the death test's parent can
// check it, and lets the guard end the process.
crash_filter_answer printing_hook(const crash_event_t& event) {
    std::fprintf(stderr, "test hook: code=%08x caller=%s thread=%s what=%s rethrown=%s\n",
                 event.code, event.caller, event.thread_name, event.description,
                 event.exception ? "yes" : "no");
    return crash_filter_answer::execute_handler;
}

// Answers that the crash is not dealt with, so the guard lets the exception travel on instead of
// ending the process itself.
crash_filter_answer declining_hook(const crash_event_t&) {
    std::fprintf(stderr, "declined\n");
    return crash_filter_answer::continue_search;
}

// Joins before returning, so whatever the body and the thread hooks recorded is complete when the
// caller looks at it.
template <class Body>
void crash_on_worker(const char* name, Body body) {
    thread_basic thread;
    thread.start(body, name, thread_helper::normal);
    thread.join();
}

class CrashGuardDeath : public ::testing::Test {
protected:
    // In this style the child starts the test binary anew and runs the test up to its death
    // assertion, instead of continuing from a bare fork of a process that may have threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashGuardDeath, EscapingExceptionsReachTheInstalledHookThenExit100) {
    struct case_t {
        void (*body)();
        const char* expected;
    };
    // Each text is a pattern searched for in stderr, so a part of the line is enough. 42 is no
    // std::exception and has no what(), hence "unknown exception".
    const std::vector<case_t> cases = {
        {[] { throw std::runtime_error("boom"); },
         "test hook: code=e06d7363 caller=Exception_Debuger thread=crasher what=boom rethrown=yes"},
        {[] { crash(1, 2); }, "thread=crasher what=crash rethrown=yes"},
        {[] { throw 42; }, "what=unknown exception rethrown=yes"},
    };
    for (const case_t& c : cases) {
        // If the guard swallowed the exception, the child would reach _Exit(0) and fail on the
        // exit code.
        EXPECT_EXIT(
            {
                set_crash_hook(&printing_hook);
                crash_on_worker("crasher", c.body);
                std::fprintf(stderr, "thread body returned normally\n");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(crash_exit_code), c.expected);
    }
}

TEST_F(CrashGuardDeath, DefaultHookWritesOneLineAndExits100) {
    // The literal 100 pins the value itself; the test above compares with crash_exit_code and
    // would follow a change of it.
    EXPECT_EXIT(
        {
            set_crash_hook(nullptr);
            crash_on_worker("storage", [] { throw std::logic_error("bad state"); });
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(100), "Unhandled exception on thread \"storage\": bad state");
}

TEST_F(CrashGuardDeath, DeclinedCrashIsNotReportedAsHandled) {
    // The exception goes on out of the thread body: std::terminate, not exit 100.
    EXPECT_EXIT(
        {
            set_crash_hook(&declining_hook);
            crash_on_worker("w", [] { throw std::runtime_error("x"); });
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "declined");
}

// The thread hooks are lambdas without captures, so they reach the test's vector through this
// global.
std::vector<std::string>* g_calls = nullptr;

TEST(CrashGuard, ThreadHooksRunAroundTheBodyOnItsThread) {
    std::vector<std::string> calls;
    g_calls = &calls;
    set_guarded_thread_hooks([] { g_calls->push_back("enter"); },
                             [] { g_calls->push_back("leave"); });
    crash_on_worker("hooks", [] {
        g_calls->push_back(std::string("body on ") + thread_helper::current_thread_name());
    });
    // The hooks go first, then the pointer: a hook left installed would write through a null
    // pointer on the next guarded thread.
    set_guarded_thread_hooks(nullptr, nullptr);
    g_calls = nullptr;
    EXPECT_EQ(calls, (std::vector<std::string>{"enter", "body on hooks", "leave"}));
}

// Several helper threads may enter at the same time, so their push_back calls need a lock.
std::mutex g_entered_lock;
std::vector<std::string>* g_entered = nullptr;

TEST(CrashGuard, DigestHelperThreadsRunUnderTheGuard) {
    // The helpers that hash beside the calling thread are named threads
    // like any other: an exception in one is reported, not a bare terminate.
    std::vector<std::string> entered;
    g_entered = &entered;
    set_guarded_thread_hooks(
        [] {
            std::lock_guard<std::mutex> hold(g_entered_lock);
            g_entered->push_back(thread_helper::current_thread_name());
        },
        nullptr);
    std::vector<char> data(4096, 'x');
    std::vector<sha1_job_t> jobs(64);
    for (sha1_job_t& job : jobs) {
        job.data = data.data();
        job.size = data.size();
    }
    sha1_digests_parallel(jobs, 4, "Digest_Helper");
    set_guarded_thread_hooks(nullptr, nullptr);
    g_entered = nullptr;
    // With 4 threads asked for, the calling thread does a share of the work, which leaves 3
    // helpers to pass the enter hook.
    EXPECT_EQ(entered, (std::vector<std::string>(3, "Digest_Helper")));
}

TEST(CrashGuard, SetCrashHookReturnsThePreviousAndNullRestoresTheDefault) {
    // Holds only if earlier tests left no hook behind; the death tests install theirs in the child
    // alone. The default is reported as null by set_crash_hook, but as &default_crash_hook by
    // current_crash_hook.
    EXPECT_EQ(current_crash_hook(), &default_crash_hook);
    EXPECT_EQ(set_crash_hook(&printing_hook), nullptr);
    EXPECT_EQ(current_crash_hook(), &printing_hook);
    EXPECT_EQ(set_crash_hook(nullptr), &printing_hook);
    EXPECT_EQ(current_crash_hook(), &default_crash_hook);
}

}  // namespace
