#include "core/common/thread_advanced.h"

#include "core/common/crash_guard.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace Core_Common;
using namespace std::chrono_literals;

// Flags any overlap between two jobs (or a job and the idle function).
class overlap_detector {
public:
    void enter() {
        if (inside_.exchange(true)) overlapped_ = true;
    }
    void leave() { inside_ = false; }
    bool overlapped() const { return overlapped_; }

private:
    std::atomic<bool> inside_{false};
    std::atomic<bool> overlapped_{false};
};

TEST(ThreadAdvanced, JobsFromTwoThreadsRunOneAtATimeInPostedOrder) {
    constexpr int per_poster = 300;
    overlap_detector detector;
    std::vector<std::pair<int, int>> ran;  // (poster, sequence), only the worker appends
    thread_advanced worker;
    worker.start("DnsQuery", thread_helper::normal);

    auto poster = [&](int id) {
        for (int i = 0; i < per_poster; ++i) {
            worker.post([&, id, i] {
                detector.enter();
                ran.emplace_back(id, i);
                std::this_thread::yield();
                detector.leave();
            });
        }
    };
    std::thread a(poster, 0), b(poster, 1);
    a.join();
    b.join();
    std::promise<void> drained;
    worker.post([&] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
    worker.stop();

    EXPECT_FALSE(detector.overlapped());
    ASSERT_EQ(ran.size(), 2u * per_poster);
    int next[2] = {0, 0};
    for (const auto& [id, sequence] : ran) EXPECT_EQ(sequence, next[id]++) << "poster " << id;
}

TEST(ThreadAdvanced, IdleFunctionRunsAfterQuietPeriodsOnly) {
    overlap_detector detector;
    std::atomic<int> idle_runs{0};
    // Both touched on the worker only: when its last job ended, and the
    // shortest quiet time an idle run followed.
    using clock = std::chrono::steady_clock;
    clock::time_point last_job_end;
    clock::duration shortest_quiet = clock::duration::max();
    thread_advanced worker;
    worker.start("CachedFile_Storage", thread_helper::normal);
    // Set by a job on the worker, as its users do.
    worker.post([&] {
        worker.set_idle(
            [&] {
                detector.enter();
                ++idle_runs;
                shortest_quiet = std::min(shortest_quiet, clock::now() - last_job_end);
                detector.leave();
            },
            300);
        last_job_end = clock::now();
    });

    // A job every 10 ms keeps restarting the wait. (A test thread held up
    // for longer than the period on a busy machine lets an idle run in,
    // which is right: what counts is that none comes sooner than 300 ms
    // after a job.)
    for (int i = 0; i < 120; ++i) {
        worker.post([&] {
            detector.enter();
            detector.leave();
            last_job_end = clock::now();
        });
        std::this_thread::sleep_for(10ms);
    }

    // Left alone, it runs every 300 ms.
    // (That each came a whole period after the last job is checked at the
    // end, against the job's own clock reading.)
    const int busy_runs = idle_runs.load();
    EXPECT_TRUE(qv_test::wait_until([&] { return idle_runs.load() >= busy_runs + 2; }));

    // Period 0 switches it off again.
    std::promise<void> switched_off;
    worker.post([&] {
        worker.set_idle(nullptr, 0);
        switched_off.set_value();
    });
    switched_off.get_future().wait();
    const int runs = idle_runs.load();
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(idle_runs.load(), runs);
    worker.stop();
    EXPECT_FALSE(detector.overlapped());
    // Every idle run came a whole period after the job before it.
    EXPECT_GE(shortest_quiet, 299ms);
}

TEST(ThreadAdvanced, IdleFunctionSetFromAnotherThreadReachesAWaitingWorker) {
    std::atomic<int> idle_runs{0};
    thread_advanced worker;
    worker.start("DnsQuery", thread_helper::normal);
    std::promise<void> ran;
    worker.post([&] { ran.set_value(); });
    ran.get_future().wait();
    std::this_thread::sleep_for(50ms);  // the worker now waits without limit
    worker.set_idle([&] { ++idle_runs; }, 20);
    EXPECT_TRUE(qv_test::wait_until([&] { return idle_runs.load() >= 1; }));
    worker.stop();
}

TEST(ThreadAdvanced, StopWhileJobsWaitRunsOnlyTheCurrentJob) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    thread_advanced worker;
    worker.start("Storage_ThreadProc", thread_helper::normal);
    worker.post([&, released] {
        entered.set_value();
        released.wait();
        ++ran;
    });
    for (int i = 0; i < 9; ++i) worker.post([&] { ++ran; });
    entered.get_future().wait();

    auto stopping = std::async(std::launch::async, [&] { worker.stop(); });
    EXPECT_EQ(stopping.wait_for(100ms), std::future_status::timeout);  // waits for the job
    release.set_value();
    ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);
    stopping.get();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(worker.pending_jobs(), 9u);  // never run, destroyed with the worker
}

TEST(ThreadAdvanced, DestroyedWithoutStopStopsAndJoinsItsWorker) {
    std::promise<void> entered;
    std::atomic<bool> first_finished{false};
    std::atomic<int> later_ran{0};
    auto worker = std::make_unique<thread_advanced>();
    worker->start("w", thread_helper::normal);
    worker->post([&] {
        entered.set_value();
        std::this_thread::sleep_for(100ms);
        first_finished = true;
    });
    for (int i = 0; i < 5; ++i) worker->post([&] { ++later_ran; });
    entered.get_future().wait();
    worker.reset();
    // The destructor returned only after the running job finished.
    EXPECT_TRUE(first_finished.load());
    EXPECT_EQ(later_ran.load(), 0);
}

TEST(ThreadAdvanced, DestroyedByItsOwnJobEndsWithoutDeadlock) {
    auto worker = std::make_unique<thread_advanced>();
    std::promise<void> deleted;
    std::atomic<int> later_ran{0};
    worker->start("w", thread_helper::normal);
    thread_advanced* raw = worker.get();
    // The job waits until the second is posted: posting to a worker its
    // job already destroyed would itself be the fault.
    std::promise<void> both_posted;
    std::shared_future<void> posted = both_posted.get_future().share();
    raw->post([&, posted] {
        posted.wait();
        worker.reset();
        deleted.set_value();
    });
    raw->post([&] { ++later_ran; });
    both_posted.set_value();
    ASSERT_EQ(deleted.get_future().wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(later_ran.load(), 0);
}

TEST(ThreadAdvanced, StopWithoutStartAndRestartAfterStop) {
    thread_advanced worker;
    worker.stop();  // nothing to join
    std::atomic<int> ran{0};
    for (int round = 0; round < 2; ++round) {
        worker.start("w", thread_helper::normal);
        std::promise<void> done;
        worker.post([&] {
            ++ran;
            done.set_value();
        });
        done.get_future().wait();
        worker.stop();
    }
    EXPECT_EQ(ran.load(), 2);
}

crash_filter_answer announce_hook(const crash_event_t& event) {
    std::fprintf(stderr, "hook saw %s on %s\n", event.description, event.thread_name);
    return crash_filter_answer::execute_handler;
}

TEST(ThreadAdvancedDeath, ThrowingJobAndEmptyIdleFunctionReachTheCrashHook) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            set_crash_hook(&announce_hook);
            thread_advanced worker;
            worker.start("jobs", thread_helper::normal);
            worker.post([] { throw std::runtime_error("job failed"); });
            std::this_thread::sleep_for(10s);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(100), "hook saw job failed on jobs");
    EXPECT_EXIT(
        {
            set_crash_hook(&announce_hook);
            thread_advanced worker;
            worker.start("idle", thread_helper::normal);
            worker.set_idle(nullptr, 10);
            std::this_thread::sleep_for(10s);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(100), "hook saw bad_function_call on idle");
}

}  // namespace
