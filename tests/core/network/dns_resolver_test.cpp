// The name-resolution worker against a name server on 127.0.0.1.
#include "core/network/dns_resolver.h"

#include "platform/host_lookup.h"
#include "platform/message_window.h"
#include "tests/support/fake_dns_server.h"
#include "tests/support/wait_until.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct answer_t {
    std::uint64_t id;
    int error;
};

// The window's callback turns each fallback answer into an entry in answers when the pump
// dispatches it, so a test has to pump before it looks at them.
class DnsResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::attach_message_queue();
        window = platform::create_window(
            [this](platform::window_id, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
                if (message == Core_Socket::fallback_answer_message)
                    answers.push_back({wparam, static_cast<int>(lparam)});
                return std::intptr_t{0};
            },
            "test");
        // The pump loops look at their deadline only between messages, so a regular timer message
        // keeps them turning when no answer comes.
        platform::set_thread_timer(5);
        using answer = qv_test::FakeDnsServer::answer_t;
        // Type 5 is a CNAME and type 1 an A record, so this name leads over an alias to two
        // addresses, of which the first counts.
        dns.set_answer("alias.test", answer{0, {{5, "target.test"}, {1, "127.0.0.1"}, {1, "127.0.0.3"}}});
        dns.set_answer("plain.test", answer{0, {{1, "127.0.0.1"}}});
        resolver.set_server("127.0.0.1", dns.port());
        resolver.set_query_options({1, 1});
    }
    void TearDown() override { platform::detach_message_queue(); }

    // Used to show that nothing arrives: it dispatches whatever comes during the whole span and
    // does not stop early.
    void pump_for(std::chrono::milliseconds span) {
        const auto deadline = std::chrono::steady_clock::now() + span;
        platform::window_message_t m;
        while (std::chrono::steady_clock::now() < deadline && platform::get_message(m)) platform::dispatch_message(m);
    }
    // Returns as soon as at least n answers are in. False means that ten seconds passed or the
    // message queue ended first.
    bool pump_until_answers(std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        platform::window_message_t m;
        while (answers.size() < n) {
            if (std::chrono::steady_clock::now() >= deadline || !platform::get_message(m)) return false;
            platform::dispatch_message(m);
        }
        return true;
    }

    // Declared before the resolver and so destroyed after it: the server is still there while the
    // resolver shuts down.
    qv_test::FakeDnsServer dns;
    Core_Socket::DnsResolver resolver;
    platform::window_id window = 0;
    std::vector<answer_t> answers;
};

// The message carries only the id and the error; the address stays in the resolver until
// take_address fetches it by id.
TEST_F(DnsResolverTest, AnswersCarryTheRequestIdAndTheAddressWaitsToBeTaken) {
    EXPECT_FALSE(resolver.is_running());
    resolver.start();
    EXPECT_TRUE(resolver.is_running());
    resolver.request("alias.test", window, 41);
    resolver.request("unknown.test", window, 42);
    ASSERT_TRUE(pump_until_answers(2));
    EXPECT_EQ(answers[0].id, 41u);
    EXPECT_EQ(answers[0].error, 0);
    EXPECT_EQ(answers[1].id, 42u);
    EXPECT_EQ(answers[1].error, platform::host_not_found_error);
    std::uint32_t address = 0;
    ASSERT_TRUE(resolver.take_address(41, address));
    EXPECT_EQ(address, htonl(0x7F000001));  // the first A record, after the CNAME
    EXPECT_FALSE(resolver.take_address(41, address));  // taken once
    // A failed lookup leaves no address behind, so there is nothing to take for 42.
    EXPECT_FALSE(resolver.take_address(42, address));
    EXPECT_EQ(resolver.pending_requests(), 0u);
    EXPECT_EQ(dns.asked(), (std::vector<std::string>{"alias.test", "unknown.test"}));
}

TEST_F(DnsResolverTest, CancelledRequestsAndRequestsWhileStoppingPostNothing) {
    resolver.start();
    dns.hold();
    resolver.request("plain.test", window, 1);
    resolver.request("alias.test", window, 2);  // still queued behind the first
    // Once the server has seen a query, request 1 is running and request 2 still queued, so the
    // two cancels below meet both states.
    ASSERT_TRUE(qv_test::wait_until([&] { return dns.asked().size() == 1; }));
    resolver.cancel(2);
    resolver.cancel(1);  // while its query runs
    dns.release();
    EXPECT_TRUE(qv_test::wait_until([&] { return resolver.pending_requests() == 0; }));
    pump_for(100ms);
    EXPECT_TRUE(answers.empty());

    // Cancelled after its answer was posted: the address is forgotten.
    resolver.request("plain.test", window, 3);
    ASSERT_TRUE(pump_until_answers(1));
    resolver.cancel(3);
    std::uint32_t address = 0;
    // The message for 3 was delivered without error, yet the cancel wins: a caller must be ready
    // for take_address to fail after a good answer.
    EXPECT_FALSE(resolver.take_address(3, address));
    EXPECT_EQ(resolver.pending_requests(), 0u);

    dns.hold();
    resolver.request("plain.test", window, 4);
    ASSERT_TRUE(qv_test::wait_until([&] { return dns.asked().size() == 4; }));
    resolver.set_stopping();
    EXPECT_FALSE(resolver.is_running());
    dns.release();
    resolver.request("plain.test", window, 5);
    EXPECT_TRUE(qv_test::wait_until([&] { return resolver.pending_requests() == 0; }));
    pump_for(100ms);
    // The one answer is that of request 3. Request 4 was stopped while unanswered and request 5
    // came after the stop, so neither adds to it.
    EXPECT_EQ(answers.size(), 1u);
}

// A request made without a worker is not counted as pending and gets no error message either, so a
// caller must not wait for one.
TEST_F(DnsResolverTest, WithoutAServerNoWorkerRunsAndRequestsDoNothing) {
    resolver.set_server("", 0);
    resolver.start();
    EXPECT_FALSE(resolver.is_loaded());
    EXPECT_FALSE(resolver.is_running());
    resolver.request("plain.test", window, 1);
    EXPECT_EQ(resolver.pending_requests(), 0u);
    pump_for(50ms);
    EXPECT_TRUE(answers.empty());
    EXPECT_TRUE(dns.asked().empty());
}

// The worker is joined when the resolver goes, even while its query waits on
// a silent server, and the query's late end touches nothing of the socket's.
TEST_F(DnsResolverTest, DestroyedWhileAQueryWaitsItJoinsAndPostsNothing) {
    // A resolver of its own, because the fixture's lives until the test is over and this one has
    // to go in the middle.
    auto local = std::make_unique<Core_Socket::DnsResolver>();
    local->set_server("127.0.0.1", dns.port());
    local->set_query_options({1, 1});
    local->start();
    dns.hold();
    local->request("plain.test", window, 7);
    local->request("alias.test", window, 8);  // queued behind the first
    ASSERT_TRUE(qv_test::wait_until([&] { return dns.asked().size() == 1; }));
    // The server is released only after this line, so the destructor has to return without the
    // help of an answer.
    local.reset();
    dns.release();
    pump_for(100ms);
    EXPECT_TRUE(answers.empty());
    // The queued request was dropped unasked: the worker ended after the one
    // query it had begun.
    EXPECT_EQ(dns.asked().size(), 1u);
}

}  // namespace
