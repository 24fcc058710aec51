#include "core/network/socket_thread.h"

#include "core/network/async_socket_ex.h"
#include "core/network/interface_socket.h"
#include "core/common/crash_reporter.h"
#include "core/common/kept_block_list.h"
#include "core/common/pool_block.h"
#include "platform/virtual_memory.h"
#include "tests/support/fake_clock.h"
#include "tests/support/page_residency.h"
#include "tests/support/wait_until.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct socket_thread_scope {
    socket_thread_scope() { Core_Socket::start_socket_thread(); }
    ~socket_thread_scope() { Core_Socket::stop_socket_thread(); }
};

// A timer handle of the socket thread's queue, made and armed on that thread
// (deleted there too, by the test).
template <typename Arm>
Core_Common::timer_handle* timer_on_socket_thread(Arm arm) {
    Core_Common::timer_handle* handle = nullptr;
    Core_Socket::socket_job_wait([&] {
        handle = new Core_Common::timer_handle(Core_Socket::socket_timer_queue());
        arm(*handle);
        return std::uint8_t{1};
    });
    return handle;
}

TEST(SocketThread, JobsRunInOrderOnTheSocketThread) {
    socket_thread_scope scope;
    std::vector<int> order;  // touched only on the socket thread
    std::atomic<bool> all_on_thread{true};
    for (int i = 0; i < 500; ++i) {
        Core_Socket::socket_post_job([i, &order, &all_on_thread] {
            if (!Core_Socket::on_socket_thread()) all_on_thread = false;
            order.push_back(i);
        });
    }
    EXPECT_EQ(Core_Socket::socket_job_wait([&order] { return static_cast<std::uint8_t>(order.size() == 500); }), 1);
    EXPECT_TRUE(all_on_thread);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(order[i], i);
    EXPECT_FALSE(Core_Socket::on_socket_thread());
}

TEST(SocketThread, ConcurrentWaitersEachGetTheirOwnResultAfterTheirJobRan) {
    socket_thread_scope scope;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([t, &wrong] {
            for (int i = 0; i < 200; ++i) {
                const auto want = static_cast<std::uint8_t>(t * 50 + (i % 50));
                bool ran = false;
                const auto got = Core_Socket::socket_job_wait([&ran, want] {
                    ran = true;
                    return want;
                });
                if (got != want || !ran) ++wrong;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(SocketThread, WithoutASocketThreadJobsAreDroppedAndWaitersReleased) {
    EXPECT_FALSE(Core_Socket::socket_thread_running());
    bool ran = false;
    Core_Socket::socket_post_job([&ran] { ran = true; });
    EXPECT_EQ(Core_Socket::socket_job_wait([&ran] {
                  ran = true;
                  return std::uint8_t{7};
              }),
              0);
    EXPECT_FALSE(ran);

    // A waiter whose job is still queued when the thread ends gets 0.
    Core_Socket::start_socket_thread();
    std::atomic<bool> release{false};
    Core_Socket::socket_post_job([&release] {
        while (!release) std::this_thread::yield();
    });
    std::atomic<int> result{-1};
    std::thread waiter([&result] { result = Core_Socket::socket_job_wait([] { return std::uint8_t{9}; }); });
    std::thread stopper([] { Core_Socket::stop_socket_thread(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are blocked behind the busy job
    release = true;
    stopper.join();
    waiter.join();
    // Either the job ran before the quit message, or it was dropped: never a wait for ever.
    EXPECT_TRUE(result == 9 || result == 0) << result;
    EXPECT_FALSE(Core_Socket::socket_thread_running());
}

TEST(SocketThread, TimerQueueIsTickedEveryHundredMilliseconds) {
    qv_test::FakeClock clock;
    socket_thread_scope scope;
    std::atomic<int> fired{0};
    Core_Common::timer_handle* handle = timer_on_socket_thread([&fired](Core_Common::timer_handle& h) {
        h.set_timer(100, true, "test::tick", [&fired] { ++fired; });
    });
    auto nop = [] { return std::uint8_t{0}; };
    // Three round trips: the message loop pass that takes the second job
    // began after the clock moved, so it queued the due tick, and the third
    // job (a drain runs only the jobs it found) waits behind that tick.
    auto settle = [&] {
        Core_Socket::socket_job_wait(nop);
        Core_Socket::socket_job_wait(nop);
        Core_Socket::socket_job_wait(nop);
    };
    settle();
    EXPECT_EQ(fired.load(), 0);
    clock.advance(100);  // the 100 ms tick: the timer is due, not yet past due
    settle();
    EXPECT_EQ(fired.load(), 0);
    clock.advance(50);  // between ticks nothing runs
    settle();
    EXPECT_EQ(fired.load(), 0);
    // A job that runs in the same drain as the wake-up may overtake the
    // tick, so a run is awaited rather than assumed after the round trips.
    clock.advance(50);  // the 200 ms tick runs it
    settle();
    EXPECT_TRUE(qv_test::wait_until([&] { return fired.load() == 1; }));
    clock.advance(1000);  // many periods late: one tick, one run
    settle();
    EXPECT_TRUE(qv_test::wait_until([&] { return fired.load() == 2; }));
    settle();
    settle();
    EXPECT_EQ(fired.load(), 2);
    Core_Socket::socket_job_wait([&] {
        delete handle;
        return std::uint8_t{1};
    });
}

// A timer shorter than the tick period (a link retrying its quota) runs
// close to its time, not at the next 100 ms tick.
TEST(SocketThread, AShortTimerRunsBeforeTheNextRegularTick) {
    qv_test::FakeClock clock;
    socket_thread_scope scope;
    std::atomic<int> fired{0};
    Core_Common::timer_handle* handle = timer_on_socket_thread([&fired](Core_Common::timer_handle& h) {
        Core_Socket::arm_socket_timer(h, 20, "test::short", [&fired] { ++fired; });
    });
    auto nop = [] { return std::uint8_t{0}; };
    Core_Socket::socket_job_wait(nop);
    EXPECT_EQ(fired.load(), 0);
    clock.advance(40);  // well before the 100 ms tick
    EXPECT_TRUE(qv_test::wait_until([&] {
        Core_Socket::socket_job_wait(nop);
        return fired.load() == 1;
    }));
    Core_Socket::socket_job_wait([&] {
        delete handle;
        return std::uint8_t{1};
    });
}

// Milliseconds since the socket thread's queue last ticked, read there.
std::string last_socket_tick() {
    std::string status;
    Core_Socket::socket_job_wait([&] {
        std::ostringstream out;
        Core_Socket::socket_timer_queue()->write_status(out);
        status = out.str();
        return std::uint8_t{1};
    });
    const std::size_t at = status.find(" Last timetick: ");
    return at == std::string::npos ? status : status.substr(at + 16, status.find_first_not_of("0123456789", at + 16) - at - 16);
}

// With no timer armed the socket thread does not tick at all, and while a
// timer due far ahead waits it skips the ticks before that timer's own; the
// timer still runs at the first tick of the 100 ms grid past its due time.
TEST(SocketThread, TicksOnlyWhenATimerIsDue) {
    qv_test::FakeClock clock;
    socket_thread_scope scope;
    auto nop = [] { return std::uint8_t{0}; };
    auto settle = [&] {
        for (int i = 0; i < 3; ++i) Core_Socket::socket_job_wait(nop);
    };
    settle();
    clock.advance(1000);
    settle();
    EXPECT_EQ(last_socket_tick(), "1000");

    std::atomic<int> fired{0};
    Core_Common::timer_handle* handle = timer_on_socket_thread([&fired](Core_Common::timer_handle& h) {
        Core_Socket::arm_socket_timer(h, 5000, "test::far", [&fired] { ++fired; });
    });
    clock.advance(4000);
    settle();
    EXPECT_EQ(last_socket_tick(), "5000");  // no tick since the first advance
    clock.advance(1000);  // its own tick: due, not yet past due
    settle();
    EXPECT_EQ(fired.load(), 0);
    clock.advance(100);
    settle();
    EXPECT_TRUE(qv_test::wait_until([&] { return fired.load() == 1; }));
    // Nothing armed again: no more ticks.
    clock.advance(2000);
    settle();
    EXPECT_EQ(last_socket_tick(), "2000");
    Core_Socket::socket_job_wait([&] {
        delete handle;
        return std::uint8_t{1};
    });
}

// A block kept while the socket thread runs is given back by the thread's
// release timer once it went quiet, with no other call.
TEST(SocketThread, ItsTimerGivesBackTheQuietBlocksOfKeptBlockLists) {
    socket_thread_scope scope;
    Core_Common::KeptBlockList list(1048576, 50);
    void* block = nullptr;
    ASSERT_EQ(platform::vm_allocate(65536, &block), 0);
    ASSERT_TRUE(list.keep(static_cast<char*>(block), 65536));
    EXPECT_TRUE(qv_test::wait_until([&] { return list.bytes() == 0; }));
}

// While the socket thread runs, a large size asked for again has the page
// allocator's ready reserve filled there, up to its bound: the next request
// of that size gets pages already in place instead of fresh ones.
TEST(SocketThread, ItFillsThePageAllocatorsReadyReserve) {
    using Core_Common::pool_block;
    constexpr std::size_t size = 5 * 65536;
    socket_thread_scope scope;
    pool_block::trim();
    void* first = pool_block::allocate(size, Core_Common::pool_fill_enum::any);
    void* second = pool_block::allocate(size, Core_Common::pool_fill_enum::any);
    const std::uint64_t full = pool_block::ready_reserve_limit / size * size;
    EXPECT_TRUE(qv_test::wait_until([&] { return pool_block::get_stats().ready_bytes == full; }));
    bool zero = false;
    auto* third = static_cast<char*>(pool_block::allocate(size, Core_Common::pool_fill_enum::zeroed, &zero));
    EXPECT_TRUE(zero);
    EXPECT_TRUE(qv_test::pages_resident(third, size));  // a fresh zeroed mapping has none yet
    for (void* p : {first, second, static_cast<void*>(third)}) pool_block::deallocate(size, p);
    pool_block::trim();
}

TEST(SocketThread, DeliversSocketNotificationsToItsSockets) {
    socket_thread_scope scope;
    struct listener_t : Core_Socket::CAsyncSocketEx {
        std::atomic<int> accepts{0};
        void on_accepted(int) override {
            Core_Socket::CAsyncSocketEx in;
            if (accept(in, nullptr, nullptr)) ++accepts;
        }
    };
    listener_t* listener = nullptr;
    std::uint16_t port = 0;
    ASSERT_EQ(Core_Socket::socket_job_wait([&] {
                  listener = new listener_t;
                  std::string a;
                  return static_cast<std::uint8_t>(listener->create(0, SOCK_STREAM, platform::fd_accept) &&
                                                   platform::socket_listen(listener->handle(), 5) == 0 &&
                                                   listener->get_sock_name(a, port));
              }),
              1);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    char byte;
    EXPECT_EQ(::recv(c, &byte, 1, 0), 0);  // accepted, then closed by the socket thread
    EXPECT_EQ(listener->accepts.load(), 1);
    ::close(c);
    Core_Socket::socket_job_wait([&] {
        delete listener;
        return std::uint8_t{1};
    });
}

TEST(InterfaceSocketModule, StartsOnlyOnVersionTwoTwoAndSaysWhichVersionItFound) {
    struct row {
        Core_Socket::socket_layer_version_t version;
        const wchar_t* text;
    };
    const row rows[] = {
        {{true, 2, 2}, L" v2.2"}, {{false, 0, 0}, L" WSAStartup failed"}, {{true, 1, 0}, L" v1.0"},
        {{true, 1, 1}, L" v1.1"}, {{true, 2, 0}, L" v2.0"},            {{true, 2, 1}, L" v2.1"},
        {{true, 3, 0}, L" vx.x"},
    };
    for (const auto& r : rows) EXPECT_STREQ(Core_Socket::socket_version_text(r.version), r.text);

    {
        Core_Socket::set_socket_layer_startup([] { return Core_Socket::socket_layer_version_t{true, 2, 1}; });
        Core_Socket::InterfaceSocket module;
        EXPECT_THROW(module.do_initialize(), std::runtime_error);
        EXPECT_EQ(module.state(), Core_Common::InterfaceModule::state_created);
        EXPECT_STREQ(Core_Socket::socket_startup_text.load(), L" v2.1");
        EXPECT_FALSE(Core_Socket::socket_thread_running());
        Core_Socket::set_socket_layer_startup(nullptr);
    }
    Core_Socket::InterfaceSocket module;
    module.do_initialize();
    EXPECT_STREQ(Core_Socket::socket_startup_text.load(), L" v2.2");
    EXPECT_TRUE(Core_Socket::socket_thread_running());
    EXPECT_EQ(Core_Socket::socket_job_wait([] { return static_cast<std::uint8_t>(Core_Socket::on_socket_thread()); }),
              1);
    module.do_start();
    module.do_prepare_stop();
    module.do_stop();
    module.do_uninitialize();
    EXPECT_FALSE(Core_Socket::socket_thread_running());
    EXPECT_EQ(Core_Socket::socket_timer_queue(), nullptr);
}

TEST(InterfaceSocketModule, PortIsNotFreeWhileThisProcessListensOnIt) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as listeners do
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 5), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    EXPECT_FALSE(Core_Socket::is_tcp_port_free(port));
    ::close(l);
    EXPECT_TRUE(Core_Socket::is_tcp_port_free(port));
}

}  // namespace
