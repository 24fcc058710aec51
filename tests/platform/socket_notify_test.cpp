#include "platform/socket_notify.h"

#include "platform/host_lookup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

bool leak_check_at_exit = true;

}  // namespace

// Asked by LeakSanitizer (when the tests run under it) before its check at exit.
extern "C" int __lsan_is_turned_off() { return leak_check_at_exit ? 0 : 1; }

namespace {

constexpr std::uint32_t notify_message = 0x504;

struct note_t {
    int fd;
    long event;
    int error;
};

constexpr std::uint32_t deadline_message = 0x7FE;

// Ends a pump at its deadline by a post from a thread of its own (checked
// every 20 ms): the pumping thread has no timer, so nothing but the
// readiness and posts under test wakes it, and a lost wake-up is not
// hidden by a timer's. Each pump has its own number, so a deadline posted
// as a pump ended cannot end the next one.
class PumpDeadline {
public:
    explicit PumpDeadline(platform::window_id window)
        : thread_([this, window] {
              std::unique_lock<std::mutex> hold(lock_);
              while (!quit_) {
                  wake_.wait_for(hold, 20ms);
                  if (armed_ != 0 && std::chrono::steady_clock::now() >= deadline_) {
                      platform::post_message(window, deadline_message, static_cast<std::uintptr_t>(armed_), 0);
                      armed_ = 0;
                  }
              }
          }) {}
    ~PumpDeadline() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    PumpDeadline(const PumpDeadline&) = delete;
    PumpDeadline& operator=(const PumpDeadline&) = delete;
    std::uint64_t arm(std::chrono::milliseconds limit) {
        std::lock_guard<std::mutex> hold(lock_);
        deadline_ = std::chrono::steady_clock::now() + limit;
        armed_ = ++pumps_;
        return armed_;
    }
    void disarm() {
        std::lock_guard<std::mutex> hold(lock_);
        armed_ = 0;
    }

private:
    std::mutex lock_;
    std::condition_variable wake_;
    bool quit_ = false;
    std::uint64_t pumps_ = 0;
    std::uint64_t armed_ = 0;  // the pump the deadline is for (0: none)
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

// A thread with a queue and one window that records socket notifications;
// pumping stops at a deadline (PumpDeadline), never woken by a timer.
class SocketNotify : public ::testing::Test {
protected:
    void SetUp() override {
        platform::attach_message_queue();
        window_ = platform::create_window(
            [this](platform::window_id, std::uint32_t msg, std::uintptr_t w, std::intptr_t l) {
                if (msg == notify_message)
                    notes_.push_back({static_cast<int>(w), static_cast<long>(l & 0xFFFF), static_cast<int>(l >> 16)});
                else if (msg == deadline_message)
                    deadline_reached_ = w;
                else
                    other_.push_back({static_cast<int>(w), static_cast<long>(msg), static_cast<int>(l >> 16)});
                return std::intptr_t{0};
            },
            "test");
        deadline_.emplace(window_);
    }
    void TearDown() override {
        deadline_.reset();
        platform::detach_message_queue();
    }

    // Pumps until `count` notifications were recorded, which must come
    // within `limit`: a notification that does not come was lost.
    void pump_until(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
        if (!pump(count, limit)) {
            ADD_FAILURE() << notes_.size() << " of " << count << " notifications within " << limit.count()
                          << " ms: a wake-up was lost";
        }
    }
    // Pumps for `span`, whatever comes.
    void pump_for(std::chrono::milliseconds span) { pump(static_cast<std::size_t>(-1), span); }
    // Pumps until the count or the deadline; false at the deadline.
    bool pump(std::size_t count, std::chrono::milliseconds limit) {
        const std::uint64_t pump_number = deadline_->arm(limit);
        platform::window_message_t m;
        while (notes_.size() < count && deadline_reached_ != pump_number) {
            if (!platform::get_message(m)) break;
            platform::dispatch_message(m);
        }
        deadline_->disarm();
        return notes_.size() >= count;
    }
    // Pumps until `done` or the deadline; false at the deadline.
    template <class Done>
    bool pump_until_done(Done done, std::chrono::milliseconds limit) {
        const std::uint64_t pump_number = deadline_->arm(limit);
        platform::window_message_t m;
        while (!done() && deadline_reached_ != pump_number && platform::get_message(m)) platform::dispatch_message(m);
        deadline_->disarm();
        return done();
    }

    // Sends `chunks` chunks to `s` from another thread, `gap` apart, while
    // this thread pumps and reads them; the bytes read.
    std::size_t stream_chunks(int peer, int s, std::size_t chunks, std::size_t chunk_size,
                              std::chrono::microseconds gap, bool apart = false) {
        // `apart`: the writer and this thread on two processors of their own
        // when there are two: on one, a look (which spins) would keep the
        // writer from sending what it looks for.
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        std::vector<int> cpus;
        for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
            if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
        const auto pin = [&cpus, apart](std::size_t which) {
            if (!apart || cpus.size() < 2) return;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[which], &one);
            ::sched_setaffinity(0, sizeof one, &one);
        };
        pin(0);
        std::thread writer([&] {
            pin(1);
            const std::string chunk(chunk_size, 'z');
            for (std::size_t i = 0; i < chunks; ++i) {
                ASSERT_EQ(::send(peer, chunk.data(), chunk.size(), 0), static_cast<ssize_t>(chunk.size()));
                const auto until = std::chrono::steady_clock::now() + gap;
                while (std::chrono::steady_clock::now() < until) {
                }
            }
        });
        std::size_t total = 0;
        char buf[65536];
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (total < chunks * chunk_size && std::chrono::steady_clock::now() < deadline) {
            notes_.clear();
            pump_until(1);
            for (ssize_t n; (n = platform::socket_recv(s, buf, sizeof buf, 0)) > 0;)
                total += static_cast<std::size_t>(n);
        }
        writer.join();
        if (apart) ::sched_setaffinity(0, sizeof allowed, &allowed);
        return total;
    }

    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }
    // A plain blocking listener on 127.0.0.1 and an ephemeral port.
    static int plain_listener(std::uint16_t& port) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(s, 16), 0);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        return s;
    }
    static int plain_connect(std::uint16_t port) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(port);
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return s;
    }
    // Our side connected through the notifier to a plain peer; returns our fd.
    int connected_pair(int& peer) {
        std::uint16_t port;
        int listener = plain_listener(port);
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_TRUE(platform::async_select(s, window_, notify_message, platform::fd_all_events));
        sockaddr_in a = loopback(port);
        EXPECT_EQ(platform::socket_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        peer = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        pump_until(2);
        EXPECT_EQ(events(), (std::vector<long>{platform::fd_connect, platform::fd_write}));
        EXPECT_EQ(notes_[0].error, 0);
        notes_.clear();
        return s;
    }
    std::vector<long> events() const {
        std::vector<long> e;
        for (const auto& n : notes_) e.push_back(n.event);
        return e;
    }

    platform::window_id window_ = 0;
    std::vector<note_t> notes_;
    std::vector<note_t> other_;
    std::optional<PumpDeadline> deadline_;
    std::uint64_t deadline_reached_ = 0;  // the pump whose deadline came
};

TEST_F(SocketNotify, ReadIsPostedOnceUntilRecvAndCloseOnlyAfterTheLastByte) {
    int peer;
    int s = connected_pair(peer);
    const std::string data(100000, 'x');
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < data.size()) off += ::send(peer, data.data() + off, data.size() - off, 0);
        ::close(peer);
    });
    pump_until(1);
    ASSERT_EQ(events(), std::vector<long>{platform::fd_read});
    writer.join();
    // Data and end of stream wait, but nothing is posted (nor watched) until a recv.
    pump_for(100ms);
    EXPECT_EQ(notes_.size(), 1u);
    EXPECT_EQ(platform::watched_socket_count(), 0u);

    std::size_t total = 0;
    char buf[16384];
    bool closed = false;
    while (!closed) {
        notes_.clear();
        ssize_t n = platform::socket_recv(s, buf, sizeof buf, 0);  // a partial read re-arms
        if (n > 0) total += static_cast<std::size_t>(n);
        pump_until(1);
        ASSERT_EQ(notes_.size(), 1u);
        if (notes_[0].event == platform::fd_close) {
            closed = true;
            EXPECT_EQ(notes_[0].error, 0);
        } else {
            ASSERT_EQ(notes_[0].event, platform::fd_read);
        }
    }
    EXPECT_EQ(total, data.size());
    notes_.clear();
    platform::socket_recv(s, buf, sizeof buf, 0);
    pump_for(50ms);
    EXPECT_TRUE(notes_.empty());  // close is posted once
    platform::socket_close(s);
}

TEST_F(SocketNotify, WriteIsPostedOnlyAfterASendWouldBlock) {
    int peer;
    int s = connected_pair(peer);
    int small = 4096;
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(platform::socket_send(s, "hello", 5, 0), 5);
    pump_for(50ms);
    EXPECT_TRUE(notes_.empty());  // a send that went through arms nothing

    std::vector<char> chunk(65536, 'y');
    std::size_t sent = 0;
    while (true) {
        ssize_t n = platform::socket_send(s, chunk.data(), chunk.size(), 0);
        if (n < 0) {
            ASSERT_EQ(errno, EWOULDBLOCK);
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    // The peer drains everything; exactly one write notification follows,
    // however long the socket stays writable.
    std::thread reader([&] {
        std::vector<char> sink(1 << 20);
        std::size_t drained = 0;
        while (drained < sent + 5) {
            ssize_t n = ::recv(peer, sink.data(), sink.size(), 0);
            if (n <= 0) break;
            drained += static_cast<std::size_t>(n);
        }
    });
    pump_until(1);
    reader.join();
    pump_for(50ms);
    EXPECT_EQ(events(), std::vector<long>{platform::fd_write});
    ::close(peer);
    platform::socket_close(s);
}

// A thread whose socket is busy looks for readiness a while before it sleeps;
// what it finds that way is delivered like the rest, and once the traffic
// stops the thread sleeps again instead of spending its CPU on looking.
TEST_F(SocketNotify, ABusySocketLosesNothingAndTheThreadSleepsOnceItIsQuiet) {
    int peer;
    int s = connected_pair(peer);
    const platform::readiness_look_stats_t before = platform::readiness_looks();
    // Tens of microseconds apart: short waits, as at full speed. On a
    // loaded machine (the whole suite beside it) the writer or this thread
    // is preempted, the waits grow long and the thread rightly sleeps at
    // once; a few more rounds find a busy stretch. Every round loses
    // nothing.
    constexpr std::size_t chunks = 3000, chunk_size = 64, rounds = 8;
    for (std::size_t round = 0; round < rounds && platform::readiness_looks().found == before.found; ++round)
        EXPECT_EQ(stream_chunks(peer, s, chunks, chunk_size, 20us, true), chunks * chunk_size);
    const platform::readiness_look_stats_t after = platform::readiness_looks();
    EXPECT_GT(after.found - before.found, 0u);

    // Quiet: forty waits, each ended by a 5 ms timer. A look ends only
    // after it found nothing for its whole span, so the first few waits
    // still look; then the thread sleeps at once.
    const platform::readiness_look_stats_t quiet = platform::readiness_looks();
    const std::uintptr_t ticker = platform::set_thread_timer(5);
    pump_until_done([&] { return platform::readiness_looks().waits - quiet.waits >= 40; }, 20000ms);
    platform::kill_thread_timer(ticker);
    const platform::readiness_look_stats_t rested = platform::readiness_looks();
    EXPECT_GE(rested.waits - quiet.waits, 40u);
    EXPECT_LE(rested.looks - quiet.looks, 8u);
    ::close(peer);
    platform::socket_close(s);
}

// Data a few hundred microseconds apart (a seeder that sends one block at a
// time) arrives after a look would have ended: the thread sleeps at once
// instead of looking in vain before every packet.
TEST_F(SocketNotify, ASocketFedEveryFewHundredMicrosecondsIsNotLookedFor) {
    int peer;
    int s = connected_pair(peer);
    // On a loaded machine the reader may be preempted, wake for several
    // chunks at a time and make too few waits to tell; a few more rounds
    // find a stretch where it waits for most chunks. Every round loses
    // nothing.
    constexpr std::size_t chunks = 400, chunk_size = 64, rounds = 8;
    std::uint64_t waits = 0, looks = 0;
    for (std::size_t round = 0; round < rounds && waits < chunks / 2; ++round) {
        const platform::readiness_look_stats_t before = platform::readiness_looks();
        EXPECT_EQ(stream_chunks(peer, s, chunks, chunk_size, 300us), chunks * chunk_size);
        const platform::readiness_look_stats_t after = platform::readiness_looks();
        waits = after.waits - before.waits;
        looks = after.looks - before.looks;
    }
    EXPECT_GE(waits, chunks / 2);
    EXPECT_LE(looks, waits / 4);
    ::close(peer);
    platform::socket_close(s);
}

// A thread given a readiness beat that a socket keeps waking takes it a beat
// at a time: a stream of small writes 50 us apart arrives whole in a small
// fraction of the wake-ups it would cost otherwise, posts from another thread
// that come during a beat write no wake-up and still arrive in order, and
// once the socket is quiet the thread sleeps until something comes again.
TEST_F(SocketNotify, AStreamingSocketIsTakenABeatAtATimeAndPostsMeanwhileWakeNobody) {
    constexpr std::uint32_t post_message_id = 0x778;
    int peer;
    int s = connected_pair(peer);
    // Each write its own segment, as a busy peer's blocks are.
    const int no_delay = 1;
    ASSERT_EQ(::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay), 0);
    platform::set_readiness_beat(2000us);
    constexpr std::size_t posts = 100, chunks = 2000, chunk_size = 64, rounds = 8;
    const platform::window_id window = window_;
    // On a loaded machine (the whole suite beside it) a round may see no
    // beat, or no post within one: preempted threads bring the socket's
    // readiness and the posts further apart. A few more rounds find a busy
    // stretch. Every round takes all bytes, all posts in order, and few
    // wake-ups.
    std::uint64_t beats = 0, posts_in_beats = 0;
    for (std::size_t round = 0; round < rounds && (beats == 0 || posts_in_beats == 0); ++round) {
        other_.clear();
        const platform::readiness_look_stats_t before = platform::readiness_looks();
        std::thread poster([window] {
            for (std::uintptr_t i = 0; i < posts; ++i) {
                platform::post_message(window, post_message_id, i, 0);
                std::this_thread::sleep_for(500us);
            }
        });
        EXPECT_EQ(stream_chunks(peer, s, chunks, chunk_size, 50us, true), chunks * chunk_size);
        poster.join();
        pump_until_done([&] { return other_.size() >= posts; }, 5000ms);
        const platform::readiness_look_stats_t after = platform::readiness_looks();
        ASSERT_EQ(other_.size(), posts);
        for (std::size_t i = 0; i < posts; ++i) EXPECT_EQ(other_[i].fd, static_cast<int>(i));
        const std::uint64_t sleeps = after.waits - before.waits + after.beats - before.beats;
        EXPECT_LE(sleeps, chunks / 4);
        beats += after.beats - before.beats;
        posts_in_beats += after.posts_in_beats - before.posts_in_beats;
    }
    EXPECT_GT(beats, 0u);
    EXPECT_GT(posts_in_beats, 0u);

    // Quiet: forty waits, each ended by a 5 ms timer, and no beat among
    // them after the first, which finds nothing and ends the beating.
    const platform::readiness_look_stats_t quiet = platform::readiness_looks();
    const std::uintptr_t ticker = platform::set_thread_timer(5);
    pump_until_done([&] { return platform::readiness_looks().waits - quiet.waits >= 40; }, 20000ms);
    platform::kill_thread_timer(ticker);
    const platform::readiness_look_stats_t rested = platform::readiness_looks();
    EXPECT_GE(rested.waits - quiet.waits, 40u);
    EXPECT_LE(rested.beats - quiet.beats, 1u);
    // A post from another thread to the resting thread wakes it.
    const std::uint64_t held = rested.posts_in_beats;
    std::thread([window] { platform::post_message(window, post_message_id, posts, 0); }).join();
    EXPECT_TRUE(pump_until_done([&] { return other_.size() > posts; }, 5000ms)) << "the wake-up was lost";
    EXPECT_EQ(other_.back().fd, static_cast<int>(posts));
    EXPECT_EQ(platform::readiness_looks().posts_in_beats, held);
    ::close(peer);
    platform::socket_close(s);
}

TEST_F(SocketNotify, ResetClosesWithTheErrorAndSendNeverRaisesSigpipe) {
    int peer;
    int s = connected_pair(peer);
    linger hard{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(peer);
    pump_until(1);
    ASSERT_EQ(events(), std::vector<long>{platform::fd_close});
    EXPECT_EQ(notes_[0].error, ECONNRESET);
    // Writing into the dead connection reports an error instead of killing us.
    ssize_t n = 0;
    for (int i = 0; i < 3 && n >= 0; ++i) n = platform::socket_send(s, "x", 1, 0);
    EXPECT_LT(n, 0);
    platform::socket_close(s);
}

TEST_F(SocketNotify, RefusedConnectReportsItsErrorOnce) {
    std::uint16_t port;
    int listener = plain_listener(port);
    ::close(listener);  // nobody listens there now
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(platform::async_select(s, window_, notify_message, platform::fd_all_events));
    EXPECT_EQ(platform::watched_socket_count(), 0u);  // an unconnected socket is not watched
    sockaddr_in a = loopback(port);
    platform::socket_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pump_until(1);
    pump_for(50ms);
    ASSERT_EQ(events(), std::vector<long>{platform::fd_connect});
    EXPECT_EQ(notes_[0].error, ECONNREFUSED);
    platform::socket_close(s);
}

TEST_F(SocketNotify, AcceptIsRepostedOnlyAfterAccept) {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(platform::async_select(l, window_, notify_message, platform::fd_accept));
    ASSERT_EQ(platform::socket_listen(l, 5), 0);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    int c1 = plain_connect(ntohs(a.sin_port));
    int c2 = plain_connect(ntohs(a.sin_port));
    pump_until(1);
    pump_for(50ms);
    ASSERT_EQ(events(), std::vector<long>{platform::fd_accept});
    int a1 = platform::socket_accept(l, nullptr, nullptr);
    ASSERT_GE(a1, 0);
    pump_until(2);  // the second connection still waits
    pump_for(50ms);
    EXPECT_EQ(events(), (std::vector<long>{platform::fd_accept, platform::fd_accept}));
    int a2 = platform::socket_accept(l, nullptr, nullptr);
    ASSERT_GE(a2, 0);
    // An accepted socket, once selected, is told it can write.
    notes_.clear();
    ASSERT_TRUE(platform::async_select(a1, window_, notify_message, platform::fd_all_events));
    pump_until(1);
    EXPECT_EQ(events(), std::vector<long>{platform::fd_write});
    EXPECT_EQ(notes_[0].fd, a1);
    for (int fd : {c1, c2, a2}) ::close(fd);
    platform::socket_close(a1);
    platform::socket_close(l);
}

TEST_F(SocketNotify, ClosingPurgesWaitingNotificationsSoAReusedNumberGetsNone) {
    int peer;
    int s = connected_pair(peer);
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    // Let the read notification reach the queue without taking it.
    std::this_thread::sleep_for(20ms);
    platform::post_message(window_, 0x777, 0, 0);
    platform::window_message_t m;
    do {
        ASSERT_TRUE(platform::get_message(m));  // collects readiness, returns the post
    } while (m.message == platform::wm_timer);
    EXPECT_EQ(m.message, 0x777u);
    platform::socket_close(s);
    std::vector<int> spare;  // lower free numbers are taken first
    int again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    while (again != s && again >= 0 && spare.size() < 16) {
        spare.push_back(again);
        again = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    for (int fd : spare) ::close(fd);
    ASSERT_EQ(again, s);  // the number is reused at once
    ASSERT_TRUE(platform::async_select(again, window_, notify_message, platform::fd_all_events));
    pump_for(100ms);
    EXPECT_TRUE(notes_.empty());
    ::close(peer);
    platform::socket_close(again);
}

TEST_F(SocketNotify, HostLookupCompletesAsAMessageAndACancelledOneNever) {
    const auto h = platform::start_host_lookup(window_, 0x502, "localhost");
    const auto cancelled = platform::start_host_lookup(window_, 0x502, "localhost");
    std::this_thread::sleep_for(20ms);  // it may well have completed: its answer is withdrawn all the same
    platform::cancel_host_lookup(cancelled);
    const auto bad = platform::start_host_lookup(window_, 0x502, "");
    EXPECT_NE(h, cancelled);
    EXPECT_TRUE(pump_until_done([&] { return other_.size() >= 2; }, 5000ms)) << "an answer's wake-up was lost";
    pump_for(100ms);
    ASSERT_EQ(other_.size(), 2u);
    std::uint32_t address = 0;
    for (const auto& o : other_) {
        EXPECT_NE(static_cast<std::uint64_t>(o.fd), cancelled);
        if (static_cast<std::uint64_t>(o.fd) == h) {
            EXPECT_EQ(o.error, 0);
            ASSERT_TRUE(platform::take_host_lookup_result(h, address));
            EXPECT_EQ(address, htonl(INADDR_LOOPBACK));
            EXPECT_FALSE(platform::take_host_lookup_result(h, address));  // taken once
        } else {
            EXPECT_EQ(static_cast<std::uint64_t>(o.fd), bad);
            EXPECT_EQ(o.error, platform::host_not_found_error);
            EXPECT_FALSE(platform::take_host_lookup_result(bad, address));
        }
    }
}

// Lookups still waiting in getaddrinfo when the process exits neither post
// into the message queues being destroyed nor touch freed memory: run in a
// child process, which exits normally (not through _Exit) with dozens of
// lookup threads in flight. What those threads' resolver holds at that
// moment is theirs, not a leak, so the child skips the leak check.
TEST_F(SocketNotify, LookupsInFlightAtExitLeaveTheProcessToEndCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [this] {
        for (int i = 0; i < 48; ++i) {
            platform::start_host_lookup(window_, 0x502, i % 3 == 0 ? "" : i % 3 == 1 ? "localhost" : "no-such-host.invalid");
        }
        leak_check_at_exit = false;
        std::exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
