#include "core/common/core_host.h"

#include "core/common/core_globals.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/message_sender.h"
#include "platform/clock.h"
#include "platform/thread_id.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Core_Common::CoreHost;
using Core_Common::core_module_order;

std::vector<std::string> g_log;

class RecordingModule : public Core_Common::InterfaceModule {
public:
    void initialize() override { record("initialize"); }
    void start() override { record("start"); }
    void prepare_stop() override { record("prepare_stop"); }
    void stop() override { record("stop"); }
    void uninitialize() override { record("uninitialize"); }
    ~RecordingModule() override { record("delete"); }

protected:
    void record(const char* what) { g_log.push_back(std::string(what) + " " + name()); }
};

template <std::size_t N>
class FakeModule : public RecordingModule, public Core_Common::Singleton<FakeModule<N>> {};

template <std::size_t... N>
void register_fakes(CoreHost& host, std::index_sequence<N...>) {
    (host.register_module<FakeModule<N>>(core_module_order[N]), ...);
}

void register_all_fakes(CoreHost& host) {
    register_fakes(host, std::make_index_sequence<core_module_order.size()>());
}

// The log lines of one kind, without the kind.
std::vector<std::string> names_of(const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& line : g_log) {
        if (line.rfind(kind + " ", 0) == 0) out.push_back(line.substr(kind.size() + 1));
    }
    return out;
}

std::vector<std::string> order() { return {core_module_order.begin(), core_module_order.end()}; }

TEST(CoreHost, CreatesInitialisesAndStartsInListOrder) {
    g_log.clear();
    CoreHost host;
    register_all_fakes(host);
    host.start_core();
    ASSERT_EQ(host.modules().size(), 22u);
    for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(host.modules()[i]->name(), core_module_order[i]);
    EXPECT_EQ(names_of("initialize"), order());
    EXPECT_EQ(names_of("start"), order());
    // Every initialise before the first start.
    EXPECT_EQ(g_log[21], "initialize Core_UPNP::InterfaceUPNP");
    EXPECT_EQ(g_log[22], "start Core_Common::InterfaceLog");
    EXPECT_EQ(FakeModule<7>::instance(), host.find("Core_Wire::InterfaceWire"));
    for (auto* m : host.modules()) EXPECT_EQ(m->state(), 2);
    host.shutdown();
}

TEST(CoreHost, ShutdownOrder) {
    g_log.clear();
    {
        CoreHost host;
        register_all_fakes(host);
        host.start_core();
        g_log.clear();
        host.shutdown();
        EXPECT_TRUE(host.modules().empty());
    }
    EXPECT_EQ(names_of("prepare_stop"), order());

    std::vector<std::string> expected_stop = {"Core_TaskManage::InterfaceTaskManage",
                                              "Core_Socket::InterfaceSocket", "Core_Wire::InterfaceWire"};
    for (const std::string& name : order()) {
        if (std::find(expected_stop.begin(), expected_stop.begin() + 3, name) == expected_stop.begin() + 3)
            expected_stop.push_back(name);
    }
    EXPECT_EQ(names_of("stop"), expected_stop);

    std::vector<std::string> reversed = order();
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(names_of("uninitialize"), reversed);
    EXPECT_EQ(names_of("uninitialize").back(), "Core_Common::InterfaceLog");
    EXPECT_EQ(names_of("delete"), order());

    // Phases do not interleave: every prepare_stop before the first stop, and so on.
    const auto first_of = [](const char* kind) {
        return std::find_if(g_log.begin(), g_log.end(),
                            [&](const std::string& l) { return l.rfind(kind, 0) == 0; }) - g_log.begin();
    };
    EXPECT_EQ(first_of("stop "), 22);
    EXPECT_EQ(first_of("uninitialize "), 44);
    EXPECT_EQ(first_of("delete "), 66);

    // Teardown leaves no stale instance behind.
    EXPECT_EQ(FakeModule<0>::instance(), nullptr);
    EXPECT_EQ(FakeModule<21>::instance(), nullptr);
}

TEST(CoreHost, CreationReplacesAnExistingInstance) {
    g_log.clear();
    auto* stale = new FakeModule<4>;
    stale->set_name("stale");
    Core_Common::Singleton<FakeModule<4>>::set_instance(stale);

    CoreHost host;
    register_all_fakes(host);
    host.create_modules();
    EXPECT_EQ(g_log.front(), "delete stale");
    EXPECT_NE(FakeModule<4>::instance(), nullptr);
    EXPECT_EQ(FakeModule<4>::instance()->name(), "Core_Common::InterfaceTest");
    host.shutdown();

    // A second creation after a full teardown starts cleanly.
    CoreHost again;
    register_all_fakes(again);
    g_log.clear();
    again.start_core();
    EXPECT_TRUE(names_of("delete").empty());
    again.shutdown();
}

TEST(CoreHost, CreatingAgainDeletesTheFirstSet) {
    g_log.clear();
    CoreHost host;
    register_all_fakes(host);
    host.create_modules();
    g_log.clear();
    host.create_modules();
    // Each first module is deleted once (by the list or as its class's
    // instance), in list order, and the new set takes its place.
    EXPECT_EQ(names_of("delete"), order());
    ASSERT_EQ(host.modules().size(), 22u);
    EXPECT_EQ(FakeModule<0>::instance(), host.modules().front());
    EXPECT_EQ(FakeModule<21>::instance(), host.modules().back());
    host.shutdown();
}

// --- With the real foundation modules --------------------------------------

class RecordingWake : public Core_Common::InterfaceMessageCallback {
public:
    void on_message_posted() override { ++calls; }
    int calls = 0;
};

// A task manager that posts work while it stops: the message module's stop,
// which runs right after the first three stops, must still run it.
class PostingTaskManage : public RecordingModule, public Core_Common::Singleton<PostingTaskManage> {
public:
    void stop() override {
        RecordingModule::stop();
        sender.post([] { g_log.push_back("message posted by the task manager's stop"); });
    }
    Core_Common::message_sender sender;
};

void register_with_real_foundation(CoreHost& host) {
    host.register_module<FakeModule<0>>("Core_Common::InterfaceLog");
    host.register_module<Core_Common::InterfaceMessage>("Core_Common::InterfaceMessage");
    host.register_module<Core_Common::InterfaceTimer>("Core_Common::InterfaceTimer");
    host.register_module<FakeModule<6>>("Core_Socket::InterfaceSocket");
    host.register_module<PostingTaskManage>("Core_TaskManage::InterfaceTaskManage");
    host.register_module<FakeModule<21>>("Core_UPNP::InterfaceUPNP");
}

TEST(CoreHost, TickRunsTimersThenMessages) {
    qv_test::FakeClock clock;
    g_log.clear();
    RecordingWake wake;
    CoreHost host(&wake);
    EXPECT_EQ(Core_Common::MessageQueue::wake_callback(), &wake);
    register_with_real_foundation(host);
    host.start_core();
    ASSERT_NE(Core_Common::InterfaceTimer::main_queue(), nullptr);
    ASSERT_NE(Core_Common::InterfaceMessage::queue(), nullptr);

    std::vector<std::string> ran;
    Core_Common::timer_handle timer;
    Core_Common::message_sender sender;
    sender.post([&] { ran.push_back("message"); });
    EXPECT_EQ(wake.calls, 1);
    timer.set_timer(10, false, "test", [&] { ran.push_back("timer"); });
    clock.advance(11);
    host.core_tick();
    EXPECT_EQ(ran, (std::vector<std::string>{"timer", "message"}));

    host.shutdown();
    EXPECT_EQ(Core_Common::InterfaceTimer::main_queue(), nullptr);
    EXPECT_EQ(Core_Common::InterfaceMessage::queue(), nullptr);
    EXPECT_EQ(Core_Common::MessageQueue::wake_callback(), nullptr);
}

// With the debug switch on the host keeps the longest tick and names the
// work that held it longest; off, ticks are not timed.
TEST(CoreHost, TheLongestTickIsKeptOnlyInDebugMode) {
    const bool saved = Core_Common::core_debug_enabled.load();
    CoreHost host;
    register_with_real_foundation(host);
    host.start_core();
    Core_Common::message_sender sender;
    const auto slow_tick = [&](int ms) {
        sender.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, "quick work");
        sender.post([ms] { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, "slow work");
        host.core_tick();
    };
    Core_Common::core_debug_enabled = false;
    slow_tick(30);
    EXPECT_EQ(host.longest_tick_us(), 0);
    Core_Common::core_debug_enabled = true;
    slow_tick(20);
    const std::int64_t longest = host.longest_tick_us();
    EXPECT_GE(longest, 20000);
    host.core_tick();  // a quick one leaves it
    EXPECT_EQ(host.longest_tick_us(), longest);
    slow_tick(40);
    EXPECT_GE(host.longest_tick_us(), 40000);
    EXPECT_NE(host.longest_tick_cause().find("slowest: slow work, "), std::string::npos) << host.longest_tick_cause();
    // Sleeping is no work: the busiest tick is the one that computed.
    const std::int64_t busiest_sleeping = host.busiest_tick_cpu_us();
    EXPECT_LT(busiest_sleeping, 20000);
    std::uint64_t sink = 0;
    sender.post(
        [&sink] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
            while (std::chrono::steady_clock::now() < until) sink += 1;
        },
        "busy work");
    host.core_tick();
    EXPECT_GT(sink, 0u);
    EXPECT_GT(host.busiest_tick_cpu_us(), busiest_sleeping);
    EXPECT_NE(host.busiest_tick_cause().find("slowest: busy work, "), std::string::npos) << host.busiest_tick_cause();
    Core_Common::core_debug_enabled = saved;
    host.shutdown();
}

// The scheduler's state letter of a thread of this process ('R' running,
// 'S' asleep), '?' when it cannot be read.
char thread_state(std::uint32_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t name_end = stat.rfind(") ");
    return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// Watched ticks (asked for, the debug switch off), each running one piece
// of work on the fake clock: a tick counts as one that waited exactly when
// its thread gave its processor up of its own accord, and names its work.
// A tick the clock says was long but that only computed did not wait: it
// is the widest gap between a tick's length and its processor time, by the
// installed clock, to the microsecond.
TEST(CoreHost, AWatchedTickThatWaitedIsCountedWithItsWork) {
    const bool saved = Core_Common::core_debug_enabled.load();
    Core_Common::core_debug_enabled = false;
    qv_test::FakeClock clock;
    CoreHost host;
    register_with_real_foundation(host);
    host.start_core();
    host.set_ticks_watched(true);
    Core_Common::message_sender sender;
    const std::uint32_t pump = platform::current_thread_id();

    // A lock another thread holds until it sees the pumping thread asleep
    // on it.
    std::mutex held;
    std::atomic<bool> holding{false}, locking{false};
    std::thread holder;
    const auto hold_lock = [&] {
        holder = std::thread([&] {
            std::lock_guard<std::mutex> guard(held);
            holding = true;
            while (!locking) std::this_thread::yield();
            for (int i = 0; i < 100000 && thread_state(pump) != 'S'; ++i) std::this_thread::yield();
        });
        while (!holding) std::this_thread::yield();
    };

    struct case_t {
        const char* name;
        std::function<void()> before;  // on the test thread, before the tick
        std::function<void()> work;    // the tick's one message
        bool waits;
    };
    const case_t cases[] = {
        {"computing",
         [] {},
         [] {
             volatile std::uint64_t sink = 0;
             const std::int64_t started = platform::thread_cpu_us();
             while (platform::thread_cpu_us() - started < 5000) sink = sink + 1;
         },
         false},
        {"slow by the clock", [] {}, [&clock] { clock.advance(30); }, false},
        {"sleeping", [] {}, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, true},
        {"waiting for a lock another thread holds", hold_lock,
         [&] {
             locking = true;
             std::lock_guard<std::mutex> guard(held);
         },
         true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const Core_Common::TickWatch::tick_counts_t before = host.tick_watch().counts();
        sender.post(c.work, c.name);
        host.core_tick();
        if (holder.joinable()) holder.join();
        const auto& counts = host.tick_watch().counts();
        EXPECT_EQ(counts.ticks, before.ticks + 1);
        EXPECT_EQ(counts.waiting_ticks, before.waiting_ticks + (c.waits ? 1 : 0));
        if (c.waits) {
            EXPECT_GE(host.tick_watch().last_waiting().waits, 1);
            EXPECT_NE(host.tick_watch().last_waiting().cause.find(std::string("slowest: ") + c.name), std::string::npos)
                << host.tick_watch().last_waiting().cause;
            EXPECT_EQ(host.tick_watch().waiting_causes().at(c.name), 1u);
        } else {
            EXPECT_EQ(host.tick_watch().waiting_causes().count(c.name), 0u);
        }
    }
    const Core_Common::TickWatch::tick_record_t& gap = host.tick_watch().widest_gap();
    EXPECT_EQ(gap.wall_us, 30000);
    EXPECT_EQ(gap.waits, 0);
    EXPECT_NE(gap.cause.find("slowest: slow by the clock"), std::string::npos) << gap.cause;
    EXPECT_EQ(host.longest_tick_us(), 30000);
    EXPECT_NE(host.busiest_tick_cause().find("slowest: computing"), std::string::npos) << host.busiest_tick_cause();

    // A new count starts from nothing; the records of the whole run stay.
    host.reset_tick_watch();
    EXPECT_EQ(host.tick_watch().counts().ticks, 0u);
    EXPECT_TRUE(host.tick_watch().waiting_causes().empty());
    EXPECT_EQ(host.longest_tick_us(), 30000);
    // Not watched, a tick that waits is not even counted.
    host.set_ticks_watched(false);
    sender.post([] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }, "sleeping unwatched");
    host.core_tick();
    EXPECT_EQ(host.tick_watch().counts().ticks, 0u);
    EXPECT_EQ(host.tick_watch().counts().waiting_ticks, 0u);
    Core_Common::core_debug_enabled = saved;
    host.shutdown();
}

// Threads that post messages while the window's thread drains them never
// make it wait: the queue's lock is held only to link a message in or out,
// and the window's thread tries it before it would sleep on it. Two threads
// post in bursts (sleeping in between, so that they hold the lock while
// running, not while preempted) as the watched ticks run them all.
TEST(CoreHost, PostingThreadsNeverMakeAWatchedTickWait) {
#if defined(__SANITIZE_THREAD__)
    // The tick's waits are counted as the thread's voluntary context
    // switches, and the thread sanitizer's runtime blocks on locks of its
    // own inside a tick.
    GTEST_SKIP() << "the thread sanitizer's runtime waits inside the watched ticks";
#endif
    CoreHost host;
    register_with_real_foundation(host);
    host.start_core();
    host.set_ticks_watched(true);
    constexpr int per_thread = 20000;
    std::atomic<int> ran{0};
    // Each thread's messages run in the order it posted them.
    int next_of[2] = {0, 0};
    int out_of_order = 0;
    const auto post_all = [&](int thread) {
        Core_Common::message_sender sender;
        for (int i = 0; i < per_thread; ++i) {
            sender.post(
                [&, thread, i] {
                    if (next_of[thread]++ != i) ++out_of_order;
                    ++ran;
                },
                "posted from another thread");
            if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        // The sender's messages run before it goes (its destructor cancels
        // what is left).
        while (sender.pending_count() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
    std::thread first(post_all, 0), second(post_all, 1);
    while (ran.load() < 2 * per_thread) host.core_tick();
    first.join();
    second.join();
    EXPECT_EQ(ran.load(), 2 * per_thread);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_GT(host.tick_watch().counts().ticks, 0u);
    EXPECT_EQ(host.tick_watch().counts().waiting_ticks, 0u) << Core_Common::TickWatch::describe(host.tick_watch().last_waiting());
    host.shutdown();
}

TEST(CoreHost, LastDrainRunsAfterTheFirstThreeStops) {
    g_log.clear();
    CoreHost host;
    register_with_real_foundation(host);
    host.start_core();
    g_log.clear();
    host.shutdown();
    const std::vector<std::string> expected = {
        "stop Core_TaskManage::InterfaceTaskManage",
        "stop Core_Socket::InterfaceSocket",
        "stop Core_Common::InterfaceLog",
        "message posted by the task manager's stop",
        "stop Core_UPNP::InterfaceUPNP",
    };
    std::vector<std::string> got;
    for (const std::string& l : g_log) {
        if (l.rfind("stop ", 0) == 0 || l.rfind("message", 0) == 0) got.push_back(l);
    }
    EXPECT_EQ(got, expected);
}

TEST(CoreHost, TickOnAnotherThreadIsFatal) {
    CoreHost host;
    register_with_real_foundation(host);
    host.start_core();
    std::string error;
    std::thread([&] {
        try {
            host.core_tick();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }).join();
    EXPECT_EQ(error, "crash");
    host.core_tick();  // the pumping thread itself is fine
    host.shutdown();
}

}  // namespace
