#include "platform/message_window.h"

#include "platform/thread_id.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct queue_scope {
    queue_scope() { platform::attach_message_queue(); }
    ~queue_scope() { platform::detach_message_queue(); }
};

TEST(MessageWindow, ThreadMessagesArriveInOrderFromAnyThreadAndQuitEndsTheLoop) {
    std::atomic<std::uint32_t> id{0};
    std::vector<std::uintptr_t> seen;
    std::thread owner([&] {
        queue_scope scope;
        id = platform::current_thread_id();
        platform::window_message_t m;
        while (platform::get_message(m)) seen.push_back(m.wparam);
        EXPECT_EQ(m.message, platform::wm_quit);
    });
    while (id == 0) std::this_thread::yield();
    for (std::uintptr_t i = 1; i <= 100; ++i) ASSERT_TRUE(platform::post_thread_message(id, 0x600, i, 0));
    ASSERT_TRUE(platform::post_thread_message(id, platform::wm_quit, 0, 0));
    owner.join();
    ASSERT_EQ(seen.size(), 100u);
    for (std::uintptr_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i + 1);
    EXPECT_FALSE(platform::post_thread_message(id, 0x600, 0, 0));  // the queue is gone
}

// The owner posting to itself (a socket notification, a job it queues) needs
// no wake-up, since it looks at its queue before it waits: nothing is left
// ready in its epoll set for it, and the posts still come first in order. A
// post from another thread wakes it.
TEST(MessageWindow, APostToItselfLeavesNoWakeUpAndAPostFromAnotherThreadDoes) {
    queue_scope scope;
    const auto ready_now = [] {
        epoll_event events[4];
        return ::epoll_wait(platform::detail::current_epoll(), events, 4, 0);
    };
    const std::uint32_t self = platform::current_thread_id();
    for (std::uintptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(platform::post_thread_message(self, 0x600, i, 0));
    EXPECT_EQ(ready_now(), 0);
    platform::window_message_t m;
    for (std::uintptr_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(platform::get_message(m));
        EXPECT_EQ(m.wparam, i);
    }
    std::thread([self] { platform::post_thread_message(self, 0x601, 0, 0); }).join();
    EXPECT_EQ(ready_now(), 1);
    ASSERT_TRUE(platform::get_message(m));
    EXPECT_EQ(m.message, 0x601u);
}

TEST(MessageWindow, WindowProcedureGetsItsMessagesAndADestroyedWindowDropsThem) {
    queue_scope scope;
    std::vector<std::uint32_t> got;
    auto w = platform::create_window(
        [&](platform::window_id, std::uint32_t msg, std::uintptr_t, std::intptr_t) {
            got.push_back(msg);
            return std::intptr_t{7};
        },
        "test");
    auto other = platform::create_window([](auto...) { return std::intptr_t{0}; }, "other");
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(platform::post_message(w, 0x501, 1, 2));
    ASSERT_TRUE(platform::post_message(other, 0x502, 1, 2));
    platform::destroy_window(other);
    EXPECT_FALSE(platform::post_message(other, 0x502, 1, 2));
    ASSERT_TRUE(platform::post_thread_message(platform::current_thread_id(), 0x600, 0, 0));
    platform::window_message_t m;
    ASSERT_TRUE(platform::get_message(m));
    EXPECT_EQ(m.window, w);
    EXPECT_EQ(platform::dispatch_message(m), 7);
    ASSERT_TRUE(platform::get_message(m));  // the destroyed window's message was dropped
    EXPECT_EQ(m.window, 0u);
    EXPECT_EQ(m.message, 0x600u);
    EXPECT_EQ(got, std::vector<std::uint32_t>{0x501});
}

TEST(MessageWindow, ThreadTimerFiresOnTheClockAndNeverQueuesTwice) {
    qv_test::FakeClock clock;
    queue_scope scope;
    const auto me = platform::current_thread_id();
    const auto timer = platform::set_thread_timer(100);
    platform::window_message_t m;

    auto next = [&] {
        EXPECT_TRUE(platform::get_message(m));
        return m.message;
    };
    platform::post_thread_message(me, 0x600, 1, 0);
    EXPECT_EQ(next(), 0x600u);  // not due yet: no timer message

    clock.advance(350);  // three periods late: still one wm_timer
    platform::post_thread_message(me, 0x600, 2, 0);
    EXPECT_EQ(next(), 0x600u);
    EXPECT_EQ(next(), platform::wm_timer);
    EXPECT_EQ(m.wparam, timer);
    platform::post_thread_message(me, 0x600, 3, 0);
    EXPECT_EQ(next(), 0x600u);  // the next one is due 100 ms after the last

    clock.advance(100);
    platform::post_thread_message(me, 0x600, 4, 0);
    EXPECT_EQ(next(), 0x600u);
    EXPECT_TRUE(platform::kill_thread_timer(timer));  // its waiting wm_timer goes too
    platform::post_thread_message(me, 0x600, 5, 0);
    EXPECT_EQ(next(), 0x600u);
    EXPECT_EQ(m.wparam, 5u);
    EXPECT_FALSE(platform::kill_thread_timer(timer));
}

// A loop waiting for a timer due a minute ahead on a replaced clock sees
// that clock moved on without anything posted to it: nothing else could wake
// it, and a test moving the clock would otherwise wait the minute out.
TEST(MessageWindow, AnIdleLoopFollowsAReplacedClockMovedOn) {
    qv_test::FakeClock clock;
    std::atomic<std::uint32_t> id{0};
    std::atomic<int> fired{0};
    std::thread owner([&] {
        queue_scope scope;
        const auto timer = platform::set_thread_timer(60000);
        id = platform::current_thread_id();
        platform::window_message_t m;
        while (platform::get_message(m)) {
            if (m.message == platform::wm_timer && m.wparam == timer) ++fired;
        }
    });
    while (id == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop waits
    EXPECT_EQ(fired.load(), 0);
    clock.advance(60000);
    // Well before the real minute is out (the wait only keeps a broken loop
    // from hanging the test): one minute on the replaced clock, one timer.
    EXPECT_TRUE(qv_test::wait_until([&] { return fired.load() != 0; }, std::chrono::seconds(30)));
    platform::post_thread_message(id, platform::wm_quit, 0, 0);
    owner.join();
    EXPECT_EQ(fired.load(), 1);
}

TEST(MessageWindow, TimerWakesAnIdleLoopOnTheRealClock) {
    queue_scope scope;
    const auto timer = platform::set_thread_timer(20);
    platform::window_message_t m;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(platform::get_message(m));  // nothing else is ever posted
        EXPECT_EQ(m.message, platform::wm_timer);
        EXPECT_EQ(m.wparam, timer);
        // The tick the loop queued for itself left no wake-up behind: the
        // next wait sleeps until the timer is due again instead of
        // returning at once.
        epoll_event event{};
        EXPECT_EQ(::epoll_wait(platform::detail::current_epoll(), &event, 1, 0), 0) << round;
    }
}

}  // namespace
