/*
 * Checks how a thread wrapper passes priority and name to the system, and how its start, join and
 * destruction relate to the life of the thread. Priorities are read back from inside a started
 * thread and compared with the mapping table. The lifetime tests hold a thread at a shared future,
 * so that each state can be looked at before the thread is let go.
 */
#include "core/common/thread_basic.h"

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace Core_Common;
using thread_helper::os_priority_t;

TEST(ThreadHelper, PriorityTable) {
    struct row_t {
        int priority;
        int policy;
        int nice_delta;
    };
    // The rows 4, -1 and 1000 lie outside the known priorities 0 to 3 and must give the same
    // answer as 1, the normal one.
    const row_t rows[] = {
        {0, SCHED_OTHER, -5}, {1, SCHED_OTHER, 0},  {2, SCHED_OTHER, 5},
        {3, SCHED_IDLE, 0},   {4, SCHED_OTHER, 0},  {-1, SCHED_OTHER, 0},
        {1000, SCHED_OTHER, 0},
    };
    for (const row_t& row : rows) {
        const os_priority_t got = thread_helper::os_priority_for(row.priority);
        EXPECT_EQ(got.policy, row.policy) << row.priority;
        EXPECT_EQ(got.nice_delta, row.nice_delta) << row.priority;
    }
}

struct observed_t {
    int policy = -1;
    int nice = 0;
    std::string system_name;
    std::string own_name;
};

// Starts a thread that writes what it sees of itself into a local of this function. The join makes
// that safe: it keeps seen alive until the last write and orders the writes before the return. The
// priority is a plain int so that callers can pass values outside the enum.
observed_t observe_thread(const std::string& name, int priority) {
    observed_t seen;
    thread_basic thread;
    thread.start(
        [&seen] {
            seen.policy = sched_getscheduler(0);
            // On Linux the nice value belongs to the thread, so it is asked for by thread id; the
            // process id would give the main thread's value.
            seen.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            seen.system_name = buffer;
            seen.own_name = thread_helper::current_thread_name();
        },
        name, static_cast<thread_helper::thread_priority_enum>(priority));
    thread.join();
    return seen;
}

TEST(ThreadBasic, PriorityAndNameReachTheSystem) {
    // Expected values are relative to this, since the test program may itself have been started
    // with a changed nice value.
    const int process_nice = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));

    const observed_t idle = observe_thread("HASH_CHECH_ThreadProc", 3);
    EXPECT_EQ(idle.policy, SCHED_IDLE);
    EXPECT_EQ(idle.system_name, "HASH_CHECH_Thre");  // the system keeps 15 bytes
    EXPECT_EQ(idle.own_name, "HASH_CHECH_ThreadProc");

    // Out of range is normal priority.
    const observed_t other = observe_thread("inner", 77);
    EXPECT_EQ(other.policy, SCHED_OTHER);
    EXPECT_EQ(other.nice, process_nice);

    const observed_t below = observe_thread("UDPRecv", 2);
    EXPECT_EQ(below.policy, SCHED_OTHER);
    // The system caps nice at 19: a process at 0 gives 5, one at 16 gives 19 and not 21.
    EXPECT_EQ(below.nice, std::min(process_nice + 5, 19));
}

// Leaving SCHED_IDLE needs CAP_SYS_NICE (or a permissive RLIMIT_NICE).
bool can_leave_idle_policy() {
    bool allowed = false;
    // Tried on a short-lived thread, because where leaving is refused the calling thread would
    // stay idle for the rest of the run.
    std::thread([&allowed] {
        sched_param param{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        allowed = pthread_setschedparam(pthread_self(), SCHED_OTHER, &param) == 0;
    }).join();
    return allowed;
}

TEST(ThreadBasic, NormalThreadStartedFromAnIdleThreadIsNormal) {
    if (!can_leave_idle_policy()) GTEST_SKIP() << "the system keeps child threads idle";
    observed_t nested;
    thread_basic outer;
    // A new thread inherits its creator's scheduling policy by default, so the inner start has to
    // set the normal policy explicitly.
    outer.start([&nested] { nested = observe_thread("inner", 1); }, "outer", thread_helper::idle);
    outer.join();
    EXPECT_EQ(nested.policy, SCHED_OTHER);
    EXPECT_EQ(nested.nice, getpriority(PRIO_PROCESS, static_cast<id_t>(getpid())));
}

TEST(ThreadBasic, JoinWithoutStartReturnsAtOnce) {
    thread_basic thread;
    thread.join();
    EXPECT_FALSE(thread.is_started());
    EXPECT_FALSE(thread.has_thread());
}

TEST(ThreadBasic, StartedIsClearedWhenTheFunctionReturnsNotByJoin) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    thread_basic thread;
    thread.start([released] { released.wait(); }, "w", thread_helper::normal);
    EXPECT_TRUE(thread.is_started());
    release.set_value();
    EXPECT_TRUE(qv_test::wait_until([&] { return !thread.is_started(); }));
    EXPECT_TRUE(thread.has_thread());  // finished but not joined
    thread.join();
    EXPECT_FALSE(thread.has_thread());
}

TEST(ThreadBasic, DestroyedOwnerLeavesTheThreadRunningDetached) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Shared with the thread by value, as the thread goes on after the block that owns its wrapper
    // has ended.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        thread_basic thread;
        thread.start(
            [released, finished] {
                released.wait();
                finished->store(true);
            },
            "detached", thread_helper::normal);
    }
    // The thread outlives its owner; ending it must not touch the owner.
    release.set_value();
    EXPECT_TRUE(qv_test::wait_until([&] { return finished->load(); }));
}

TEST(ThreadBasic, SecondStartLetsTheFirstThreadGoOnDetached) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> done{0};
    thread_basic thread;
    // The first thread stays blocked until after the join, so a count of 1 there proves that join
    // waited for the second alone. The last wait also keeps done alive until the first thread has
    // counted.
    thread.start([released, &done] { released.wait(); ++done; }, "first", thread_helper::normal);
    thread.start([&done] { ++done; }, "second", thread_helper::normal);
    thread.join();  // joins the second only
    EXPECT_EQ(done.load(), 1);
    release.set_value();
    EXPECT_TRUE(qv_test::wait_until([&] { return done.load() == 2; }));
}

}  // namespace
