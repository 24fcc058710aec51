/*
 * Drives timer queues with a fake clock, so that every due time and its order can be checked to
 * the millisecond. Moving the clock runs nothing by itself: timers run inside tick(), on the
 * thread that calls it, and that must be the queue's owner. Handles arm, re-arm and cancel entries
 * in a queue, and a queue that goes away disarms the handles still armed in it. The remaining
 * tests cover the time budget of a tick, callbacks that throw or are empty, the status report, and
 * the values and hook a sleeping pump relies on.
 */
#include "core/common/crash_guard.h"
#include "core/common/fatal_error.h"
#include "core/common/interface_timer.h"
#include "core/common/timer_queue.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Core_Common::InterfaceTimer;
using Core_Common::timer_handle;
using Core_Common::TimerQueue;

// Gives each test a new main queue owned by the test's thread. Handles are locals of the test
// body, so they are destroyed before TearDown takes the queue away.
class TimerQueueTest : public ::testing::Test {
protected:
    void SetUp() override { module.do_initialize(); }
    void TearDown() override { module.do_uninitialize(); }

    // One host tick after the clock moved on.
    void tick_after(std::uint32_t ms) {
        clock.advance(ms);
        InterfaceTimer::main_queue()->tick();
    }
    std::string status() {
        std::ostringstream out;
        module.dump_status(out);
        return out.str();
    }

    // Declared before module, so the fake clock is there when the module is built and is destroyed
    // after it.
    qv_test::FakeClock clock;
    InterfaceTimer module;
    std::vector<std::string> ran;
};

// Runs fn on a new thread and returns what it threw ("" when nothing).
template <class Fn>
std::string thrown_on_other_thread(Fn fn) {
    // The exception is caught on the new thread because one that left a std::thread function would
    // end the program. The join comes before what is read, so the text needs no lock.
    std::string what;
    std::thread([&] {
        try {
            fn();
        } catch (const std::exception& e) {
            what = e.what();
        }
    }).join();
    return what;
}

TEST_F(TimerQueueTest, RunsOnlyOnceTheDueTimeHasPassed) {
    timer_handle h;
    h.set_timer(100, false, "one", [&] { ran.push_back("one"); });
    EXPECT_TRUE(h.is_armed());
    // A timer is due once its time has passed, not when it is reached: armed at 0 for 100 ms, it
    // stays at 100 and runs at 101.
    tick_after(100);
    EXPECT_TRUE(ran.empty());
    tick_after(1);
    EXPECT_EQ(ran, std::vector<std::string>{"one"});
    EXPECT_FALSE(h.is_armed());
    tick_after(1000);
    EXPECT_EQ(ran.size(), 1u);
}

// A new timer goes in ahead of those with the same due time. Here c is due at 20, then b and a at
// 50 with b the later one armed, which gives c, b, a.
TEST_F(TimerQueueTest, TiesRunInReverseOrderOfArming) {
    timer_handle a, b, c;
    a.set_timer(50, false, "a", [&] { ran.push_back("a"); });
    b.set_timer(50, false, "b", [&] { ran.push_back("b"); });
    c.set_timer(20, false, "c", [&] { ran.push_back("c"); });
    tick_after(51);
    EXPECT_EQ(ran, (std::vector<std::string>{"c", "b", "a"}));
}

TEST_F(TimerQueueTest, ZeroDelayTimerArmedInACallbackRunsAtTheNextTick) {
    timer_handle first, second;
    first.set_timer(10, false, "first", [&] {
        ran.push_back("first");
        // Armed at 11 ms with no delay, it is due at 11. The tick still at 11 has not passed that
        // time, so it waits for the tick at 21. This keeps a callback that arms zero delays from
        // holding the tick in a loop.
        second.set_timer(0, false, "second", [&] { ran.push_back("second"); });
    });
    tick_after(11);
    EXPECT_EQ(ran, std::vector<std::string>{"first"});
    InterfaceTimer::main_queue()->tick();  // same millisecond: not yet
    EXPECT_EQ(ran.size(), 1u);
    tick_after(10);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST_F(TimerQueueTest, OneShotHandleIsFreeInsideItsCallbackAndMayReArm) {
    timer_handle h;
    int runs = 0;
    // Captured by reference because the function passes itself on; it has to outlive the last run.
    // With ticks 10 ms apart it runs at 10, 20 and 30, and the third run does not arm it again.
    std::function<void()> again = [&] {
        EXPECT_FALSE(h.is_armed());
        EXPECT_EQ(h.remaining_seconds(), -1);
        if (++runs < 3) h.set_timer(5, false, "again", again);
    };
    h.set_timer(5, false, "again", again);
    for (int i = 0; i < 5; ++i) tick_after(10);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(h.is_armed());
}

// The next due time is counted from the previous due time, not from the moment the callback ran,
// so late ticks do not add up: due at 100 and 200, it runs at 110 and 210. Only when that next
// time has itself gone by is it replaced by the time of the tick.
TEST_F(TimerQueueTest, PeriodicTimerKeepsItsPhaseAndSkipsMissedPeriodsAfterAStall) {
    timer_handle h;
    std::vector<std::int64_t> fired;  // milliseconds since arming
    const std::int64_t start = Core_Common::timestamp_auto::now();
    h.set_timer(100, true, "periodic", [&] { fired.push_back(Core_Common::timestamp_auto::now() - start); });
    // The last of these ticks lands exactly on 300, which has not passed yet, so the third run is
    // still owed when the stall begins.
    for (int i = 0; i < 30; ++i) tick_after(10);
    // Due at 100, 200, 300; each runs at the first tick that passed it.
    EXPECT_EQ(fired, (std::vector<std::int64_t>{110, 210}));
    fired.clear();
    tick_after(5000);  // stall: one run, not fifty
    EXPECT_EQ(fired, (std::vector<std::int64_t>{5300}));
    tick_after(10);  // the next due time was reset to the stalled tick's time
    EXPECT_EQ(fired, (std::vector<std::int64_t>{5300, 5310}));
    fired.clear();
    // After the run at 5310 the due times follow from 5300, that is 5400 and 5500, so the runs
    // come at 5410 and 5510.
    for (int i = 0; i < 25; ++i) tick_after(10);
    EXPECT_EQ(fired, (std::vector<std::int64_t>{5410, 5510}));
    EXPECT_TRUE(h.is_armed());
}

TEST_F(TimerQueueTest, TickStopsAfterTheCallbackThatCrossesTheBudget) {
    timer_handle h[4];
    // Each callback uses up 600 ms. After the first the tick has taken 600 and goes on; after the
    // second it has taken 1200, over the budget of 1000, and stops. The two timers left over stay
    // armed for the next tick.
    for (auto& handle : h) handle.set_timer(10, false, "slow", [&] {
        ran.push_back("slow");
        clock.advance(600);
    });
    tick_after(11);
    EXPECT_EQ(ran.size(), 2u);
    InterfaceTimer::main_queue()->tick();
    EXPECT_EQ(ran.size(), 4u);
}

TEST_F(TimerQueueTest, ExactlyTheBudgetDoesNotStopTheTick) {
    timer_handle first, second;
    // Runs first, as it is due at 9, and uses exactly 1000 ms. Only more than that ends the tick,
    // so the second timer still runs.
    first.set_timer(9, false, "first", [&] { clock.advance(1000); });
    second.set_timer(10, false, "second", [&] { ran.push_back("second"); });
    tick_after(11);
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

TEST_F(TimerQueueTest, PeriodicTimerRunsAtMostOncePerTick) {
    timer_handle h;
    int runs = 0;
    // With a period of 0 the timer is due again at the time of the tick itself. The fake clock
    // stands still during the callback, so a tick that ran it repeatedly would never reach its
    // budget.
    h.set_timer(0, true, "busy", [&] { ++runs; });
    tick_after(1);
    EXPECT_EQ(runs, 1);
    tick_after(1);
    EXPECT_EQ(runs, 2);
}

TEST_F(TimerQueueTest, CallbackMayCancelOthersAndItself) {
    timer_handle self, victim;
    // Armed first on purpose: among equal due times the later one armed runs first, so self gets
    // to cancel victim before its turn.
    victim.set_timer(10, false, "victim", [&] { ran.push_back("victim"); });
    self.set_timer(10, true, "self", [&] {
        ran.push_back("self");
        victim.cancel();
        // The periodic timer is back in the queue while its callback runs, so this cancel has an
        // entry to remove and the queue ends up empty.
        self.cancel();
    });
    tick_after(20);
    EXPECT_EQ(ran, std::vector<std::string>{"self"});
    EXPECT_FALSE(self.is_armed());
    EXPECT_FALSE(victim.is_armed());
    EXPECT_EQ(InterfaceTimer::main_queue()->size(), 0u);
}

// An exception ends the tick, and the timers after it wait for the next one. By due time the order
// is periodic at 5, thrower at 10, later at 15, so three ticks are needed: the first two each end
// in a throw and the third reaches later.
TEST_F(TimerQueueTest, ExceptionLeavesTheTickWithTheTimerAlreadyHandled) {
    timer_handle thrower, periodic, later;
    thrower.set_timer(10, false, "thrower", [] { throw std::runtime_error("boom"); });
    periodic.set_timer(5, true, "periodic", [] { throw std::runtime_error("boom"); });
    later.set_timer(15, false, "later", [&] { ran.push_back("later"); });
    EXPECT_THROW(tick_after(20), std::runtime_error);  // before "later" runs
    EXPECT_TRUE(periodic.is_armed());   // re-inserted before its callback ran
    EXPECT_EQ(periodic.remaining_seconds(), 0);
    // Without this the periodic timer could throw again at a later tick and keep that tick from
    // reaching the others.
    periodic.cancel();
    EXPECT_THROW(InterfaceTimer::main_queue()->tick(), std::runtime_error);
    // A one-shot timer is disarmed before its callback runs, so a throw does not bring it back for
    // another try.
    EXPECT_FALSE(thrower.is_armed());
    EXPECT_TRUE(later.is_armed());
    InterfaceTimer::main_queue()->tick();  // the lock was released: the queue still works
    EXPECT_EQ(ran, std::vector<std::string>{"later"});
}

TEST_F(TimerQueueTest, EmptyCallbackIsFatalWithItsName) {
    // The byte pairs C3 A2 and C3 A9 are UTF-8 for the letters U+00E2 and U+00E9 of the expected
    // text. The second name is split in two literals because a hex escape takes every hex digit
    // that follows, and the c would be read as part of it. A null name adds nothing to the
    // message.
    struct Case {
        const char* name;
        const wchar_t* debug_info;
    };
    // Names are narrow text of the ANSI code page (UTF-8 here).
    const Case cases[] = {
        {"Nobody::home", L"empty timer func:Nobody::home"},
        {"T\xC3\xA2" "che::r\xC3\xA9veil", L"empty timer func:T\u00e2che::r\u00e9veil"},
        {nullptr, L"empty timer func:"},
    };
    for (const Case& c : cases) {
        timer_handle h;
        // Arming accepts the empty callback; the error comes when the timer is due, and the timer
        // is disarmed by then.
        h.set_timer(1, false, c.name, boost::function<void()>());
        clock.advance(2);
        EXPECT_THROW(InterfaceTimer::main_queue()->tick(), std::runtime_error);
        EXPECT_EQ(Core_Common::debug_info(), c.debug_info);
        EXPECT_FALSE(h.is_armed());
    }
}

TEST_F(TimerQueueTest, RemainingSeconds) {
    timer_handle h;
    EXPECT_EQ(h.remaining_seconds(), -1);
    h.set_timer(4900, false, "a", [] {});
    // Whole seconds, with the fraction dropped: 4900 ms gives 4.
    EXPECT_EQ(h.remaining_seconds(), 4);
    h.set_timer(1000, false, "a", [] {});
    clock.advance(1500);  // overdue by half a second, not yet ticked
    // 500 ms overdue is cut toward zero and gives 0. A second later it is 1500 ms overdue and
    // gives -1, the same value as for a handle that is not armed, so only is_armed() tells the two
    // apart.
    EXPECT_EQ(h.remaining_seconds(), 0);
    clock.advance(1000);
    EXPECT_EQ(h.remaining_seconds(), -1);
    InterfaceTimer::main_queue()->tick();
    EXPECT_FALSE(h.is_armed());
    EXPECT_EQ(h.remaining_seconds(), -1);
    h.set_timer_seconds(3, false, "s", [] {});
    EXPECT_EQ(h.remaining_seconds(), 3);
}

TEST_F(TimerQueueTest, ReArmingReplacesTimeAndCallbackButKeepsTheName) {
    timer_handle h;
    h.set_timer(10, false, "first name", [&] { ran.push_back("old"); });
    // Periodic, so that the timer is still in the queue after its run and the status report can
    // show which name it kept.
    h.set_timer(30, true, "second name", [&] { ran.push_back("new"); });
    EXPECT_EQ(InterfaceTimer::main_queue()->size(), 1u);
    tick_after(11);
    EXPECT_TRUE(ran.empty());
    tick_after(20);
    EXPECT_EQ(ran, std::vector<std::string>{"new"});
    EXPECT_NE(status().find("name=first name\n"), std::string::npos);
    EXPECT_EQ(status().find("second name"), std::string::npos);
}

TEST_F(TimerQueueTest, StatusReport) {
    timer_handle a, b, c;
    // These 7 ms and the 3 ms after arming make up the 10 ms in the report. The timers are armed
    // between the two steps, so their waiting times are only 3 ms shorter: 2497, 299997 and 1497
    // ms, shown as 2, 299 and 1 seconds.
    clock.advance(7);  // tick and run clocks were reset when the queue was made
    a.set_timer(2500, true, "TaskPool::auto_stop", [] {});
    b.set_timer(300000, false, "BitTorrentTask::auto_save", [] {});
    c.set_timer(1500, false, nullptr, [] {});
    const std::int64_t now = Core_Common::timestamp_auto::now();
    clock.advance(3);
    // One block of the timer pool: at least 32 timers and at least a page.
    const std::uint64_t size = sizeof(TimerQueue::timer_t);
    // Rounds 32 timers up to whole pages of 4096 bytes. If a timer took 200 bytes, 6400 would
    // become 8192, with room for 40 timers, and the 8000 bytes in use would be shown as 7KB.
    const std::uint64_t block = std::max<std::uint64_t>(4096, (32 * size + 4095) / 4096 * 4096);
    std::ostringstream expected;
    // Timers are listed by due time, not in the order they were armed. A one-shot timer shows
    // 4294967295, the largest 32-bit value, as its interval, and a null name is printed as
    // nothing.
    expected << "==== InterfaceTimer ===== \n"
             << " Last timetick: 10ms ago, last successful timetick: 10ms ago\n"
             << " TimerQueue::timer_t objects = 3, capacity = " << block / size
             << ", mem = " << block / size * size / 1024 << "KB\n"
             << " Timer: waiting timer number = 3\n"
             << " Timer: waiting time (first timer)= 1s, name=\n"
             << " Timer: waiting time (last timer )= 299s, name=BitTorrentTask::auto_save\n"
             << " current time: " << now + 3 << "\n"
             << " Timer[0]: " << now + 1500 << ", waiting time = 1s, interval=4294967295ms, name=\n"
             << " Timer[1]: " << now + 2500 << ", waiting time = 2s, interval=2500ms, name=TaskPool::auto_stop\n"
             << " Timer[2]: " << now + 300000
             << ", waiting time = 299s, interval=4294967295ms, name=BitTorrentTask::auto_save\n";
    EXPECT_EQ(status(), expected.str());
}

TEST_F(TimerQueueTest, StatusReportWithoutTimers) {
    const std::int64_t now = Core_Common::timestamp_auto::now();
    // With an empty queue the lines on the first and last timer are left out, and the pool holds
    // no block yet.
    EXPECT_EQ(status(), "==== InterfaceTimer ===== \n"
                        " Last timetick: 0ms ago, last successful timetick: 0ms ago\n"
                        " TimerQueue::timer_t objects = 0, capacity = 0, mem = 0KB\n"
                        " Timer: waiting timer number = 0\n"
                        " current time: " +
                            std::to_string(now) + "\n");
}

TEST_F(TimerQueueTest, DestroyingTheQueueDisarmsItsHandles) {
    timer_handle a, b;
    a.set_timer(10, false, "a", [] {});
    b.set_timer(20, true, "b", [] {});
    // The handles outlive the queue here. Being disarmed, they have no entry left to remove, so
    // cancelling or destroying them later does not need the queue.
    module.do_uninitialize();
    EXPECT_FALSE(a.is_armed());
    EXPECT_FALSE(b.is_armed());
    EXPECT_EQ(a.remaining_seconds(), -1);
    a.cancel();  // nothing, and no queue needed
    module.do_initialize();
    // Re-initialising also replaces a live queue and disarms its handles.
    a.set_timer(10, false, "a", [] {});
    module.do_uninitialize();
    module.do_initialize();
    EXPECT_FALSE(a.is_armed());
}

TEST_F(TimerQueueTest, WrongThreadUseIsFatal) {
    timer_handle unarmed, armed;
    armed.set_timer(100, false, "armed", [] {});
    // The owner check applies to a handle with no timer too, and it comes before any change:
    // afterwards armed is still armed and unarmed is not.
    EXPECT_EQ(thrown_on_other_thread([&] { unarmed.set_timer(10, false, "x", [] {}); }), "crash");
    EXPECT_EQ(thrown_on_other_thread([&] { armed.set_timer(10, false, "x", [] {}); }), "crash");
    EXPECT_EQ(thrown_on_other_thread([&] { armed.cancel(); }), "crash");
    // Even reading is refused on another thread, since the owner may be changing the entry at that
    // moment.
    EXPECT_EQ(thrown_on_other_thread([&] { (void)armed.remaining_seconds(); }), "crash");
    EXPECT_TRUE(armed.is_armed());
    EXPECT_FALSE(unarmed.is_armed());
    // An unarmed handle may be destroyed anywhere.
    EXPECT_EQ(thrown_on_other_thread([] { timer_handle h; }), "");
}

TEST_F(TimerQueueTest, SettingATimerWithoutAQueueIsFatal) {
    module.do_uninitialize();
    timer_handle h;
    // The handle can be made without a queue; arming it is the first step that needs one.
    EXPECT_THROW(h.set_timer(10, false, "x", [] {}), std::runtime_error);
    module.do_initialize();
}

TEST(TimerQueueDeathTest, ArmedHandleDestroyedOnTheWrongThreadEndsTheProgram) {
    // The tested code starts threads, so the child process runs the test program anew and is not
    // merely forked from this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Runs in the child process, so it builds its own module there. The handle is allocated with
    // new so that another thread can destroy it while the queue's owner lives on.
    const auto destroy_on_other_thread = [] {
        InterfaceTimer module;
        module.do_initialize();
        auto* h = new timer_handle;
        h->set_timer(100, false, "Doomed::timer", [] {});
        std::thread([h] { delete h; }).join();
    };
    // Through the crash hook (the default one reports on stderr) to the crash
    // exit code, not through std::terminate.
    EXPECT_EXIT(destroy_on_other_thread(), ::testing::ExitedWithCode(Core_Common::crash_exit_code), "crash");
    // A hook that declines the crash gets an abort.
    EXPECT_EXIT(
        {
            Core_Common::set_crash_hook([](const Core_Common::crash_event_t& event) {
                // What is printed here is what the test's pattern is matched against: caller and
                // description on one line, then the debug text with the timer's name. Returning
                // continue_search turns the crash down, which leads to the abort signal.
                std::fprintf(stderr, "%s %s\n", event.caller, event.description);
                const std::wstring info = Core_Common::debug_info();
                std::fprintf(stderr, "%ls\n", info.c_str());
                return Core_Common::crash_filter_answer::continue_search;
            });
            destroy_on_other_thread();
        },
        ::testing::KilledBySignal(SIGABRT),
        "timer_handle::~timer_handle crash\ntimer handle destroyed on a thread other than its queue's owner: "
        "Doomed::timer");
}

// A thread other than the GUI thread runs its own queue.
TEST(TimerQueueOwnThread, QueueOwnedByAWorkerThread) {
    qv_test::FakeClock clock;
    TimerQueue queue;
    int runs = 0;
    std::thread([&] {
        // Has to come before the first arming and tick, because both are accepted from the owner
        // alone and the queue was made on another thread.
        queue.adopt_current_thread();
        timer_handle h(&queue);
        h.set_timer(100, true, "socket_thread", [&] { ++runs; });
        for (int i = 0; i < 3; ++i) {
            // Each step passes the next due time by a little more: ticks at 101, 202 and 303
            // against due times of 100, 200 and 300, so each tick runs the timer once.
            clock.advance(101);
            queue.tick();
        }
        // Cancelled on the owning thread, the handle is left with nothing armed when the thread
        // ends.
        h.cancel();
    }).join();
    EXPECT_EQ(runs, 3);
    // The creating thread is not the owner.
    timer_handle h(&queue);
    EXPECT_THROW(h.set_timer(1, false, "x", [] {}), std::runtime_error);
}

// The next due time a sleeping pump waits for, and the hook that wakes it
// when a timer armed outside a tick becomes the earliest.
TEST_F(TimerQueueTest, NextDueTimeAndTheEarlierDueHook) {
    TimerQueue* queue = InterfaceTimer::main_queue();
    // -1 stands for an empty queue, so a pump must not take it for a delay.
    EXPECT_EQ(queue->next_due_in_ms(), -1);
    int hooked = 0;
    queue->set_earlier_due_hook([&hooked] { ++hooked; });

    timer_handle later;
    later.set_timer(500, true, "later", [this] { ran.push_back("later"); });
    EXPECT_EQ(hooked, 1);  // the first timer is the earliest
    // One more than the 500 ms armed, because a timer runs only after its due time has passed; a
    // pump that woke at 500 would tick for nothing.
    EXPECT_EQ(queue->next_due_in_ms(), 501);
    clock.advance(100);
    EXPECT_EQ(queue->next_due_in_ms(), 401);

    timer_handle sooner;
    timer_handle latest;
    // Each case: a handle armed outside a tick, and whether it became the earliest.
    const struct {
        timer_handle* handle;
        std::uint32_t ms;
        int hooked_after;
        std::int64_t next_due;
    } cases[] = {
        {&latest, 1000, 1, 401},  // later than the earliest: no hook
        {&sooner, 50, 2, 51},
        {&sooner, 30, 3, 31},     // re-armed sooner still
        {&latest, 10, 4, 11},
    };
    for (const auto& c : cases) {
        c.handle->set_timer(c.ms, false, "case", [this] { ran.push_back("case"); });
        EXPECT_EQ(hooked, c.hooked_after) << c.ms;
        EXPECT_EQ(queue->next_due_in_ms(), c.next_due) << c.ms;
    }
    // Removing the earliest timers calls no hook, as the total of 5 after the next arming shows.
    // The next due time only moves further away, so a pump that sleeps on wakes too early at
    // worst.
    latest.cancel();
    sooner.cancel();

    // A callback arming a timer inside the tick calls no hook: the pump looks
    // at the next due time after the tick.
    timer_handle inner;
    timer_handle outer;
    outer.set_timer(5, false, "outer", [&] { inner.set_timer(1, false, "inner", [this] { ran.push_back("inner"); }); });
    EXPECT_EQ(hooked, 5);
    // The outer timer runs at this tick and arms the inner one for 1 ms, so the next due time is 2
    // ms away although the hook was not called.
    tick_after(6);
    EXPECT_EQ(hooked, 5);
    EXPECT_EQ(queue->next_due_in_ms(), 2);
    clock.advance(1000);
    // An overdue timer gives 0, not a negative number, which keeps it distinct from the -1 of an
    // empty queue.
    EXPECT_EQ(queue->next_due_in_ms(), 0);
    // The hook refers to a local of this test, which ends before the fixture's queue does, so it
    // is taken out while both still exist.
    queue->set_earlier_due_hook({});
    inner.set_timer(1, false, "inner", [] {});
    EXPECT_EQ(hooked, 5);
}

}  // namespace
