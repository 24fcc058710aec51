#include "platform/auto_reset_event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

TEST(AutoResetEvent, AWaitReportsTheFirstSetEventInListOrderAndTheSignalIsTakenOnce) {
    platform::auto_reset_event stop, work;
    EXPECT_EQ(platform::wait_for_readable({stop.fd(), work.fd()}, 0), -1);

    work.set();
    work.set();  // setting a set event changes nothing
    EXPECT_EQ(platform::wait_for_readable({stop.fd(), work.fd()}, 0), 1);
    stop.set();
    // Both set: the first in the list wins, so a stop is never hidden by work.
    EXPECT_EQ(platform::wait_for_readable({stop.fd(), work.fd()}, 0), 0);
    // A wait leaves the signal; reset takes it, once.
    EXPECT_TRUE(stop.reset());
    EXPECT_FALSE(stop.reset());
    EXPECT_EQ(platform::wait_for_readable({stop.fd(), work.fd()}, 0), 1);
    EXPECT_TRUE(work.reset());
    EXPECT_EQ(platform::wait_for_readable({stop.fd(), work.fd()}, 0), -1);

    // Another thread's set ends a wait without a limit.
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        work.set();
    });
    EXPECT_EQ(platform::wait_for_readable({stop.fd(), work.fd()}, -1), 1);
    setter.join();
}

}  // namespace
