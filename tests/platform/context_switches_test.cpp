#include "platform/context_switches.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// The thread's voluntary count rises when it sleeps and stays while it only
// computes, however long the scheduler keeps it off its processor meanwhile
// (that is the involuntary count).
TEST(ThreadContextSwitches, RiseWhenTheThreadWaitsAndStayWhileItComputes) {
    const platform::context_switches_t before_sleep = platform::thread_context_switches();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const platform::context_switches_t after_sleep = platform::thread_context_switches();
    EXPECT_GE(after_sleep.voluntary, before_sleep.voluntary + 1);

    // Work done, measured in processor time: 20 ms of it.
    volatile std::uint64_t sink = 0;
    const std::int64_t cpu_started = platform::thread_cpu_us();
    while (platform::thread_cpu_us() - cpu_started < 20000) {
        for (int i = 0; i < 1000; ++i) sink = sink + static_cast<std::uint64_t>(i);
    }
    const platform::context_switches_t after_work = platform::thread_context_switches();
    EXPECT_EQ(after_work.voluntary, after_sleep.voluntary);
    EXPECT_GE(after_work.involuntary, after_sleep.involuntary);
}

// Another thread's waits are its own: the thread that joins it waits once
// (or a few times), not once for each of the other's sleeps.
TEST(ThreadContextSwitches, CountTheCallingThreadOnly) {
    const platform::context_switches_t before = platform::thread_context_switches();
    std::int64_t sleeper_waits = 0;
    std::thread([&sleeper_waits] {
        const platform::context_switches_t start = platform::thread_context_switches();
        // A millisecond each: a sleep shorter than the time a loaded (or
        // sanitised) thread takes to reach the scheduler may end without a
        // wait, and one preempted on its way there is counted involuntary.
        for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sleeper_waits = platform::thread_context_switches().voluntary - start.voluntary;
    }).join();
    EXPECT_GE(sleeper_waits, 40);
    EXPECT_LT(platform::thread_context_switches().voluntary - before.voluntary, 10);
}

}  // namespace
