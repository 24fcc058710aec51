/*
 * Senders post callables to one shared queue, and a drain on the test's thread runs them in
 * posting order. The fixture creates the queue through the module's initialize step and removes it
 * on teardown, with a counting wake callback and a fake clock in place. The tests cover the
 * wake-up, the per-sender counts, cancelling and closing, the time budget of a drain, exceptions,
 * and shutdown. Posting needs an initialized queue to have any effect, and the last test posts
 * from several threads at once.
 */
#include "core/common/interface_message.h"
#include "core/common/message_queue.h"
#include "core/common/message_sender.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Core_Common::InterfaceMessage;
using Core_Common::message_sender;
using Core_Common::MessageQueue;

class CountingWake : public Core_Common::InterfaceMessageCallback {
public:
    // Atomic because the stress test posts from several threads, and the callback runs as part of
    // a post.
    void on_message_posted() override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

class MessageQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The callback is set before the queue exists and cleared after it is gone, so no post in
        // between can miss it or reach a dead object.
        MessageQueue::set_wake_callback(&wake);
        module.do_initialize();
    }
    void TearDown() override {
        module.do_uninitialize();
        MessageQueue::set_wake_callback(nullptr);
    }
    void drain() { InterfaceMessage::queue()->dispatch(); }

    // The drain measures its budget with this clock, so time passes only when a test advances it.
    qv_test::FakeClock clock;
    CountingWake wake;
    InterfaceMessage module;
    std::vector<std::string> ran;
};

TEST_F(MessageQueueTest, RunsInOrderAcrossSendersIncludingPostsDuringTheDrain) {
    message_sender a, b;
    a.post([&] { ran.push_back("a1"); }, "a1");
    b.post([&] {
        ran.push_back("b1");
        // Posted while the drain is running, this lands behind a2, which was already waiting, and
        // still runs in the same drain.
        a.post([&] { ran.push_back("a3 posted while draining"); });
    });
    a.post([&] { ran.push_back("a2"); });
    EXPECT_EQ(a.pending_count(), 2);
    EXPECT_EQ(b.pending_count(), 1);
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "a2", "a3 posted while draining"}));
    EXPECT_EQ(a.pending_count(), 0);
    EXPECT_EQ(b.pending_count(), 0);
}

TEST_F(MessageQueueTest, OneWakeUpPerDrainCycle) {
    message_sender s;
    for (int i = 0; i < 100; ++i) s.post([] {});
    // Only the first of the hundred posts wakes the receiver; the others rely on the drain already
    // asked for.
    EXPECT_EQ(wake.calls.load(), 1);
    drain();
    EXPECT_EQ(wake.calls.load(), 1);
    s.post([] {});
    EXPECT_EQ(wake.calls.load(), 2);
    // An empty drain also opens a new cycle.
    drain();
    // This one finds the queue empty, yet the next post must still raise the count from 2 to 3.
    drain();
    s.post([] {});
    EXPECT_EQ(wake.calls.load(), 3);
}

TEST_F(MessageQueueTest, WakeUpComesBeforeTheAppend) {
    struct Probe : Core_Common::InterfaceMessageCallback {
        void on_message_posted() override { size_seen = InterfaceMessage::queue()->size(); }
        // Starts at a value the queue cannot have here, so a callback that never ran fails the
        // check for 0.
        std::size_t size_seen = 99;
    } probe;
    MessageQueue::set_wake_callback(&probe);
    message_sender s;
    s.post([] {});
    EXPECT_EQ(probe.size_seen, 0u);
    // The probe is local to this test, so the fixture's callback is put back before the probe is
    // destroyed.
    MessageQueue::set_wake_callback(&wake);
}

TEST_F(MessageQueueTest, CancelAndDestructionRemoveOnlyTheirOwnMessages) {
    message_sender keep;
    message_sender cancelled;
    auto destroyed = std::make_unique<message_sender>();
    keep.post([&] { ran.push_back("k1"); });
    // The messages of the two senders are interleaved, so removal has to pick them out by sender
    // and cannot just cut a run from the queue.
    for (int i = 0; i < 3; ++i) {
        cancelled.post([&] { ran.push_back("cancelled"); });
        destroyed->post([&] { ran.push_back("destroyed"); });
    }
    keep.post([&] { ran.push_back("k2"); });
    cancelled.cancel_pending();
    EXPECT_EQ(cancelled.pending_count(), 0);
    destroyed.reset();
    EXPECT_EQ(InterfaceMessage::queue()->size(), 2u);
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"k1", "k2"}));

    // A cancelled sender can post again (its count went back to 0).
    cancelled.post([&] { ran.push_back("again"); });
    drain();
    EXPECT_EQ(ran.back(), "again");
    EXPECT_EQ(cancelled.pending_count(), 0);
}

// A closed sender (its object outlives its owner while another thread ends
// work of it) runs nothing any more: neither what waits nor what is posted
// afterwards, from any thread; the other senders' messages run in order.
TEST_F(MessageQueueTest, AClosedSenderRunsNothingPostedBeforeOrAfter) {
    message_sender keep;
    message_sender closed;
    keep.post([&] { ran.push_back("k1"); });
    closed.post([&] { ran.push_back("before"); });
    keep.post([&] { ran.push_back("k2"); });
    closed.close();
    EXPECT_TRUE(closed.closed());
    EXPECT_EQ(closed.pending_count(), 0);
    closed.post([&] { ran.push_back("after"); });
    // Joining at once means this post is over before the drain, so the result does not depend on
    // thread timing.
    std::thread([&] { closed.post([&] { ran.push_back("from another thread"); }); }).join();
    keep.post([&] { ran.push_back("k3"); });
    drain();
    EXPECT_EQ(ran, (std::vector<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(closed.pending_count(), 0);
    EXPECT_EQ(InterfaceMessage::queue()->size(), 0u);
}

TEST_F(MessageQueueTest, MessageSeesItsOwnCountAlreadyDecremented) {
    message_sender s;
    std::vector<int> seen;
    s.post([&] { seen.push_back(s.pending_count()); });
    s.post([&] { seen.push_back(s.pending_count()); });
    drain();
    // The count is 2 before the drain; it drops before each callable runs, so the first sees 1 and
    // the second 0.
    EXPECT_EQ(seen, (std::vector<int>{1, 0}));
}

TEST_F(MessageQueueTest, MessageMayDestroyItsOwnSender) {
    auto owner = std::make_unique<message_sender>();
    // The callable destroys the sender it was posted through while it is running. That also
    // removes the second message, so the drain must not touch the sender or a remembered queue
    // position afterwards.
    owner->post([&] { owner.reset(); });
    owner->post([&] { ran.push_back("never"); });
    drain();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(InterfaceMessage::queue()->size(), 0u);
}

TEST_F(MessageQueueTest, DrainStopsAfterTheMessageThatCrossesTheBudget) {
    message_sender s;
    for (int i = 0; i < 5; ++i) s.post([&, i] {
        ran.push_back(std::to_string(i));
        clock.advance(400);
    });
    drain();
    // Each message takes 400 on the fake clock: after two the total is 800, after the third 1200,
    // which is past 1000. The check comes after a message has run, so the third completes and two
    // wait for the next drain.
    EXPECT_EQ(ran.size(), 3u);
    EXPECT_EQ(s.pending_count(), 2);
    drain();
    EXPECT_EQ(ran.size(), 5u);
}

TEST_F(MessageQueueTest, ExactlyTheBudgetDoesNotStopTheDrain) {
    message_sender s;
    // Advances by exactly 1000: the drain stops only when the time used is greater than the
    // budget.
    s.post([&] { clock.advance(1000); });
    s.post([&] { ran.push_back("second"); });
    drain();
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
}

TEST_F(MessageQueueTest, ExceptionLeavesTheDrainAndTheRestWait) {
    message_sender s;
    s.post([] { throw std::runtime_error("boom"); });
    s.post([&] { ran.push_back("after"); });
    // The throwing message has already left the queue, so the second drain does not meet it again.
    EXPECT_THROW(drain(), std::runtime_error);
    EXPECT_TRUE(ran.empty());
    drain();
    EXPECT_EQ(ran, std::vector<std::string>{"after"});
}

TEST_F(MessageQueueTest, StopRunsWhatIsStillWaiting) {
    message_sender s;
    s.post([&] { ran.push_back("late"); });
    // No drain is called here; the module's own steps have to run the message.
    module.do_start();
    module.do_prepare_stop();
    module.do_stop();
    EXPECT_EQ(ran, std::vector<std::string>{"late"});
}

TEST_F(MessageQueueTest, UninitializeDropsWaitingMessagesWithoutRunningThem) {
    auto counter = std::make_shared<int>(0);
    message_sender s;
    s.post([counter, this] { ran.push_back("dropped"); });
    // One reference is held by the test and one by the queued callable; the fall to 1 shows that
    // the callable was destroyed, not just skipped.
    EXPECT_EQ(counter.use_count(), 2);
    module.do_uninitialize();
    EXPECT_EQ(counter.use_count(), 1);
    EXPECT_TRUE(ran.empty());
    // Brings the queue back so that the uninitialize in TearDown has its matching initialize.
    module.do_initialize();
}

TEST(MessageQueueWithoutQueue, PostingIsDroppedAndCountsNothing) {
    // A plain TEST without the fixture, so no module has created a queue.
    ASSERT_EQ(InterfaceMessage::queue(), nullptr);
    auto counter = std::make_shared<int>(0);
    message_sender s;
    s.post([counter] {});
    EXPECT_EQ(s.pending_count(), 0);
    EXPECT_EQ(counter.use_count(), 1);
    s.cancel_pending();  // no effect, no queue needed
}

// Four threads post while the GUI thread drains; every message must run
// exactly once, each thread's messages in the order posted.
TEST_F(MessageQueueTest, ConcurrentPostersStress) {
    constexpr int threads = 4;
    constexpr int per_thread = 5000;
    // Plain ints are enough: they are touched only inside callables, and those run only on the
    // draining thread.
    std::vector<int> next(threads, 0);
    std::atomic<int> errors{0};
    std::atomic<int> total{0};
    message_sender shared;
    std::vector<std::unique_ptr<message_sender>> own;
    for (int t = 0; t < threads; ++t) own.push_back(std::make_unique<message_sender>());

    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Odd messages go through the shared sender and even ones through the thread's
                // own, so the order is checked across senders too.
                message_sender& via = (i % 2) ? shared : *own[t];
                via.post([&, t, i] {
                    if (next[t] != i) errors.fetch_add(1);
                    next[t] = i + 1;
                    total.fetch_add(1);
                });
            }
        });
    }
    // Real time, because nothing advances the fake clock here; the limit turns a lost message into
    // a failed count instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total.load() < threads * per_thread && std::chrono::steady_clock::now() < deadline) drain();
    for (auto& p : posters) p.join();
    // Picks up what was posted after the loop gave up at its deadline.
    drain();
    EXPECT_EQ(total.load(), threads * per_thread);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(shared.pending_count(), 0);
    for (auto& s : own) EXPECT_EQ(s->pending_count(), 0);
}

}  // namespace
