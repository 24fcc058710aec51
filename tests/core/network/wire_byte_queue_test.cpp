// The byte queue of wire links: one writer, one reader, the reader's view
// stable while the writer appends, and the process-wide buffer accounting.
#include "core/network/wire_byte_queue.h"

#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using Core_Wire::WireByteQueue;

struct view_t {
    std::string bytes;
    std::size_t fresh;
};

// The reader's view itself, not a copy: the tests check it stays as taken.
struct held_t {
    const char* data = nullptr;
    std::size_t length = 0;
    std::size_t fresh = 0;
    std::string bytes() const { return std::string(data, length); }
};

// Room of exactly `length` bytes (the queue may hand out less only where a
// run has less left, which these cases take care to avoid or check).
char* reserve(WireByteQueue& q, std::size_t length) {
    std::size_t size = length;
    char* room = q.reserve(size);
    if (size != length) ADD_FAILURE() << "room of " << size << " bytes for " << length;
    return room;
}

held_t hold(WireByteQueue& q) {
    held_t held;
    q.take(held.data, held.length, held.fresh);
    return held;
}

view_t take(WireByteQueue& q) {
    const held_t held = hold(q);
    return {held.bytes(), held.fresh};
}

TEST(WireByteQueue, ReaderSeesWhatIsNewAndKeepsWhatItDidNotRemove) {
    Core_Wire::wire_buffer_account_t account;
    WireByteQueue q(account);
    q.append("abc", 3);
    view_t v = take(q);
    EXPECT_EQ(v.bytes, "abc");
    EXPECT_EQ(v.fresh, 3u);

    // The writer appends while the reader holds its view: the view is not
    // disturbed, and the bytes show up as new at the next look.
    const held_t held = hold(q);
    EXPECT_EQ(held.fresh, 0u);
    q.append("def", 3);
    EXPECT_EQ(held.bytes(), "abc");
    EXPECT_EQ(q.size(), 6u);
    q.remove(1);

    v = take(q);
    EXPECT_EQ(v.bytes, "bcdef");
    EXPECT_EQ(v.fresh, 3u);
    q.remove(5);
    EXPECT_EQ(q.size(), 0u);
    v = take(q);
    EXPECT_EQ(v.bytes, "");
    EXPECT_EQ(v.fresh, 0u);
    q.remove(0);

    // Removing more than was shown is a fatal error.
    q.append("xy", 2);
    take(q);
    EXPECT_THROW(q.remove(3), std::runtime_error);
    EXPECT_EQ(q.size(), 2u);
}

// The writer may read straight into room at the end of the queue: the room
// is neither seen nor counted until committed, and it never moves or
// disturbs the reader's view, whether the reader is reading or not.
TEST(WireByteQueue, RoomFilledInPlaceJoinsTheQueueOnlyWhenCommitted) {
    Core_Wire::wire_buffer_account_t account;
    WireByteQueue q(account);
    char* room = reserve(q, 8);
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(q.reserved(), room);
    std::memcpy(room, "abcdefgh", 8);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(account.used.load(), 0);
    // Bytes read elsewhere are not the room's.
    const char elsewhere[3] = {'a', 'b', 'c'};
    EXPECT_FALSE(q.commit(elsewhere, 3));
    EXPECT_FALSE(q.commit(nullptr, 0));
    EXPECT_EQ(q.size(), 0u);
    EXPECT_TRUE(q.commit(room, 3));
    EXPECT_EQ(q.reserved(), nullptr);
    EXPECT_EQ(q.size(), 3u);

    // Reading meanwhile: the view stays as it was taken; room too large to
    // fit behind the view goes elsewhere, room that fits goes behind it.
    const held_t held = hold(q);
    EXPECT_EQ(held.bytes(), "abc");
    for (const std::size_t size : {std::size_t{4}, std::size_t{1} << 20}) {
        room = reserve(q, size);
        std::memset(room, 'z', size);
        EXPECT_EQ(held.bytes(), "abc");
        EXPECT_TRUE(q.commit(room, 2));
    }
    // A room that received nothing goes without a trace.
    room = reserve(q, 16);
    EXPECT_TRUE(q.commit(room, 0));
    EXPECT_EQ(q.size(), 7u);
    q.remove(1);
    view_t v = take(q);
    EXPECT_EQ(v.bytes, "bczzzz");
    EXPECT_EQ(v.fresh, 4u);

    // Room handed out while the reader holds a view of the rest: the reader's
    // next look leaves it alone, and its bytes show once committed.
    room = reserve(q, 5);
    q.remove(2);
    v = take(q);
    EXPECT_EQ(v.bytes, "zzzz");
    std::memcpy(room, "12345", 5);
    EXPECT_TRUE(q.commit(room, 5));
    q.remove(0);
    v = take(q);
    EXPECT_EQ(v.bytes, "zzzz12345");
    EXPECT_EQ(v.fresh, 5u);
    q.remove(9);
    EXPECT_EQ(q.size(), 0u);

    // One room at a time, and nothing appended around one.
    room = reserve(q, 1);
    EXPECT_THROW(reserve(q, 1), std::runtime_error);
    EXPECT_THROW(q.append("x", 1), std::runtime_error);
    EXPECT_THROW(q.commit(room, 2), std::runtime_error);
    EXPECT_TRUE(q.commit(room, 0));
}

TEST(WireByteQueue, AccountsCapacityAndUseOfAllQueuesUntilTheyAreGone) {
    Core_Wire::wire_buffer_account_t account;
    {
        WireByteQueue a(account);
        WireByteQueue b(account);
        a.append(std::string(5000, 'a').data(), 5000);
        b.append(std::string(3000, 'b').data(), 3000);
        EXPECT_EQ(account.used.load(), 8000);
        EXPECT_GE(account.capacity.load(), 8000);
        take(a);
        a.remove(4000);
        EXPECT_EQ(account.used.load(), 4000);
    }
    EXPECT_EQ(account.used.load(), 0);
    EXPECT_EQ(account.capacity.load(), 0);
}

// A burst grows the buffers. A run the reader has emptied goes back to the
// links' store at once, where the next burst (of this link or any other)
// finds it; a run left holding the start of a message keeps its room until a
// quiet second has passed, and then moves to the retained size with what
// was left.
TEST(WireByteQueue, ABurstTakenGivesItsCapacityBack) {
    qv_test::FakeClock clock;
    Core_Wire::WireRunStore& store = Core_Wire::WireRunStore::instance();
    store.trim();
    Core_Wire::wire_buffer_account_t account;
    WireByteQueue q(account);
    // Each burst takes a run of twice the retained size, and two such runs
    // fit the store's bound for spare runs.
    const std::size_t burst = WireByteQueue::retained_capacity + 4096;
    const std::size_t run = 2 * WireByteQueue::retained_capacity;
    ASSERT_LE(2 * run, Core_Wire::WireRunStore::spare_limit);
    const std::string bytes(burst, 'x');

    q.append(bytes.data(), burst);
    held_t held = hold(q);
    q.append(bytes.data(), burst);  // arrives while the reader works
    EXPECT_GE(account.capacity.load(), static_cast<std::int64_t>(2 * burst));
    q.remove(held.length);
    EXPECT_EQ(take(q).bytes.size(), burst);  // the runs trade places: the emptied one goes back
    EXPECT_EQ(store.spare_bytes(), run);
    q.remove(burst);
    EXPECT_EQ(q.size(), 0u);
    EXPECT_EQ(account.capacity.load(), 0);
    const std::uint64_t spare = store.spare_bytes();
    EXPECT_EQ(spare, 2 * run);
    q.append(bytes.data(), burst);  // the next burst takes a spare run
    EXPECT_EQ(store.spare_bytes(), spare - run);
    q.remove(take(q).bytes.size());

    // The start of a message stays: the room stays for the rest of it.
    held = hold(q);
    q.append(bytes.data(), burst);
    held = hold(q);
    q.append(bytes.data(), burst);
    q.remove(held.length);
    EXPECT_EQ(take(q).bytes.size(), burst);
    q.remove(burst - 100);
    EXPECT_EQ(take(q).bytes, std::string(100, 'x'));
    q.remove(0);
    EXPECT_GE(account.capacity.load(), static_cast<std::int64_t>(burst));
    // After a quiet second the message's end takes the run down to the
    // retained size, keeping what is left.
    clock.advance(Core_Wire::wire_bytes_t::quiet_ms);
    q.append("end", 3);
    EXPECT_EQ(take(q).bytes, std::string(100, 'x') + "end");
    q.remove(100);
    EXPECT_LE(account.capacity.load(), static_cast<std::int64_t>(WireByteQueue::retained_capacity));
    EXPECT_EQ(take(q).bytes, "end");
    q.remove(3);
    EXPECT_EQ(q.size(), 0u);
    store.trim();
    EXPECT_EQ(store.spare_bytes(), 0u);
}

// Bytes that arrive while the reader works, and do not fit behind its view,
// are read where they arrived: the reader's rest moves in front of them
// instead. A message longer than the room kept for that rest is joined
// whole once the reader shows it needs the rest of it.
TEST(WireByteQueue, BytesArrivingWhileTheReaderWorksAreReadWhereTheyArrived) {
    Core_Wire::wire_buffer_account_t account;
    WireByteQueue q(account);
    const std::string first(100, 'a');
    q.append(first.data(), first.size());
    held_t held = hold(q);
    // Read straight into room the view's run has no space for.
    const std::size_t large_room = 4 * WireByteQueue::retained_capacity;
    char* room = reserve(q, large_room);
    std::memset(room, 'b', 1000);
    ASSERT_TRUE(q.commit(room, 1000));
    q.remove(90);  // a message's first 10 bytes stay
    held = hold(q);
    EXPECT_EQ(held.data, room - 10);
    EXPECT_EQ(held.bytes(), std::string(10, 'a') + std::string(1000, 'b'));
    EXPECT_EQ(held.fresh, 1000u);
    q.remove(1010);

    // The rest is longer than the headroom: it is read first, on its own,
    // and once it was seen whole without a byte used, everything follows.
    const std::size_t long_rest = WireByteQueue::back_headroom + 1;
    const std::string second(long_rest + 50, 'c');
    q.append(second.data(), second.size());
    held = hold(q);
    room = reserve(q, large_room);
    std::memset(room, 'd', 20);
    ASSERT_TRUE(q.commit(room, 20));
    q.remove(50);
    held = hold(q);
    EXPECT_EQ(held.bytes(), std::string(long_rest, 'c'));
    EXPECT_EQ(q.size(), long_rest + 20);
    q.remove(0);
    held = hold(q);
    EXPECT_EQ(held.bytes(), std::string(long_rest, 'c') + std::string(20, 'd'));
    EXPECT_EQ(held.fresh, 20u);
    q.remove(held.length);
    EXPECT_EQ(q.size(), 0u);
}

// Written by appends and by room filled in place, read in parts with the
// rest shown again (sometimes with nothing used, as a reader waiting for
// the end of a message does).
TEST(WireByteQueue, BytesPassFromOneThreadToAnotherIntactAndInOrder) {
    Core_Wire::wire_buffer_account_t account;
    WireByteQueue q(account);
    std::string sent(4 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 31 % 251);
    std::thread writer([&] {
        bool in_place = false;
        for (std::size_t at = 0; at < sent.size();) {
            const std::size_t n = std::min<std::size_t>(1 + at % 70000, sent.size() - at);
            if ((in_place = !in_place)) {
                // The room may come shorter than asked: what it holds goes.
                std::size_t size = n + 100;
                char* room = q.reserve(size);
                const std::size_t filled = std::min(n, size);
                std::memcpy(room, sent.data() + at, filled);
                if (!q.commit(room, filled)) throw std::logic_error("room lost");
                at += filled;
                continue;
            } else {
                q.append(sent.data() + at, n);
            }
            at += n;
        }
    });
    std::string got;
    std::size_t fresh_total = 0;
    for (std::size_t round = 1; got.size() < sent.size(); ++round) {
        const held_t held = hold(q);
        fresh_total += held.fresh;
        if (got.size() + held.length > sent.size() || sent.compare(got.size(), held.length, held.data, held.length) != 0) {
            ADD_FAILURE() << "the view differs from what was sent at byte " << got.size();
            q.remove(0);
            break;
        }
        // Take only part of the view, so the rest is seen again.
        const std::size_t n = round % 3 == 0 ? 0 : held.length / 2 + (held.length % 2);
        got.append(held.data, n);
        q.remove(n);
    }
    writer.join();
    EXPECT_TRUE(got == sent);
    EXPECT_EQ(fresh_total, sent.size());
}

// A burst far larger than a run, read by a socket in rooms of a megabyte
// while the reader holds its view: it queues in a chain of runs of the
// chain size, none of them copied to grow, and the reader gets every byte
// in order, a run at a time, each run's unused end moved into the next
// run's headroom. Rooms come shorter than asked at the end of a run rather
// than leaving its rest unused.
TEST(WireByteQueue, ABurstLargerThanARunQueuesWithoutMovingAndArrivesInOrder) {
    Core_Wire::wire_buffer_account_t account;
    WireByteQueue q(account);
    const std::size_t burst = 5 * WireByteQueue::chain_run_size + 12345;
    std::string sent(burst, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
    const std::uint64_t moved_before = Core_Wire::wire_bytes_t::moved_bytes();

    // The reader is busy with a first view while the burst arrives.
    q.append(sent.data(), 1000);
    const held_t first = hold(q);
    std::size_t at = 1000;
    std::size_t short_rooms = 0;
    while (at < burst) {
        std::size_t size = 1 << 20;
        char* room = q.reserve(size);
        ASSERT_GE(size, std::min<std::size_t>(WireByteQueue::min_room, 1 << 20));
        short_rooms += size < (1 << 20) ? 1 : 0;
        const std::size_t n = std::min({size, burst - at, std::size_t{300000}});
        std::memcpy(room, sent.data() + at, n);
        ASSERT_TRUE(q.commit(room, n));
        at += n;
    }
    EXPECT_EQ(first.bytes(), sent.substr(0, 1000));
    EXPECT_EQ(q.size(), burst);
    EXPECT_GT(short_rooms, 0u);
    // Runs of the chain size hold it, with little to spare.
    EXPECT_LE(account.capacity.load(), static_cast<std::int64_t>(burst + 2 * WireByteQueue::chain_run_size));

    // The reader takes whole "messages" of 16397 bytes and leaves the cut
    // end of each view for the next.
    std::string got;
    std::size_t views = 0;
    q.remove(0);
    while (got.size() < burst) {
        const held_t held = hold(q);
        ++views;
        ASSERT_EQ(0, sent.compare(got.size(), held.length, held.data, held.length)) << got.size();
        std::size_t n = held.length - held.length % 16397;
        if (n == 0) n = held.length;  // the last bytes
        got.append(held.data, n);
        q.remove(n);
        ASSERT_LT(views, 100u);
    }
    EXPECT_TRUE(got == sent);
    EXPECT_GE(views, burst / WireByteQueue::chain_run_size);
    EXPECT_EQ(Core_Wire::wire_bytes_t::moved_bytes(), moved_before);
    EXPECT_EQ(q.size(), 0u);
}

}  // namespace
