#pragma once
// The receive and send buffer of a wire link: a byte queue for one writer
// thread and one reader thread. The reader takes a view of the queued bytes
// and works on it without the lock while the writer goes on appending behind
// it; the reader then removes what it used, which ends its read.
//
// Bytes that do not fit behind unread ones go to a further run instead of
// moving the first, and bytes that do not fit in that one to yet another: a
// chain of runs, none of them grown by copying while it holds bytes. A run
// is not copied behind the one before it either: the reader finishes a
// run's bytes, its few unused ones (a message cut at the end) are copied
// into room kept at the head of the next, and that one becomes the
// reader's. So queued bytes are not moved, however far the reader lags.
#include "core/network/wire_run_store.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace Core_Wire {

// Process-wide capacity and use of one kind of buffer (all links' send
// buffers, or all their receive buffers), for the status text.
struct wire_buffer_account_t {
    std::atomic<std::int64_t> capacity{0};
    std::atomic<std::int64_t> used{0};
};

wire_buffer_account_t& send_buffer_account();
wire_buffer_account_t& receive_buffer_account();

// A run of bytes that grows, unlike std::vector<char>, without zeroing what
// it adds: a receive writes those bytes right after. Its memory comes from
// the links' run store, and a large run goes back there once emptied.
class wire_bytes_t {
public:
    wire_bytes_t() = default;
    ~wire_bytes_t();
    wire_bytes_t(wire_bytes_t&& other) noexcept;
    wire_bytes_t& operator=(wire_bytes_t&& other) noexcept;
    wire_bytes_t(const wire_bytes_t&) = delete;
    wire_bytes_t& operator=(const wire_bytes_t&) = delete;

    char* data() { return run_.bytes; }
    const char* data() const { return run_.bytes; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return run_.capacity; }
    bool empty() const { return size_ == 0; }
    // Room for n more bytes without moving the run.
    bool fits(std::size_t n) const { return run_.capacity - size_ >= n; }
    // Makes room for n more bytes (the run may move).
    void make_room(std::size_t n);
    // Adds n bytes of unspecified value at the end (the run may move).
    void grow_by(std::size_t n);
    void append(const char* bytes, std::size_t n);
    void shrink_to(std::size_t n) { size_ = n; }
    void erase_front(std::size_t n);
    // Gives capacity above `keep` back: an empty run goes back to the store
    // whole at once (another link's burst may use it); one that holds
    // bytes moves to a run of `keep` bytes' capacity when it uses at most
    // half of that and has held no more than half of it for quiet_ms, so a
    // link at full speed keeps the room its bursts need instead of copying
    // after each read.
    void release_surplus(std::size_t keep);
    static constexpr std::uint64_t quiet_ms = 1000;
    // Bytes copied, process-wide, because a run that held them had to move
    // to a larger one.
    static std::uint64_t moved_bytes();

private:
    // Moves the bytes to a run of at least `least` bytes from the store.
    void move_to_run(std::size_t least);

    wire_run_t run_;
    std::size_t size_ = 0;
    std::size_t high_water_ = 0;       // largest size since the last release_surplus
    std::uint64_t last_large_ms_ = 0;  // when release_surplus last saw it above half of `keep`
};

class WireByteQueue {
public:
    // A buffer that a burst grew beyond this gives the surplus back once the
    // reader has taken the burst (a run emptied goes back to the store at
    // once, one holding a message's start after a quiet time): a link holds
    // a few megabytes at full speed and should not keep them while it idles,
    // trickles, or waits for its reader while others burst. A link at full
    // speed keeps runs of this size (a socket read's room and the headroom
    // fit), so only bursts beyond it go through the store.
    static constexpr std::size_t retained_capacity = 2097152;

    explicit WireByteQueue(wire_buffer_account_t& account);
    ~WireByteQueue();
    WireByteQueue(const WireByteQueue&) = delete;
    WireByteQueue& operator=(const WireByteQueue&) = delete;

    // Writer.
    void append(const char* data, std::size_t length);
    // Writer: room for up to `length` bytes at the end of the queue, to be
    // filled in place (a socket receives straight into it) and then
    // committed; until then the reader does not see them and the room does
    // not move. One room at a time. The room may be shorter than asked, down
    // to min_room, when that much is left in the last run: `length` tells
    // its size then.
    char* reserve(std::size_t& length);
    // Writer: when `room` is the room handed out, its first n bytes join the
    // queue and the rest goes; false (and nothing changes) for any other
    // pointer, null included.
    bool commit(const char* room, std::size_t n);
    // The room handed out by reserve and not yet committed, or null.
    const char* reserved() const;

    // Reader: the queued bytes from the first on, and how many of them are
    // new since the previous take. The view holds every queued byte unless
    // the reader has a run's worth still before it; then more follow
    // (size() tells), and a view whose bytes were all seen and none removed
    // takes in everything queued at the next take. Bytes seen and not
    // removed are shown again first, as they were left. The view stays
    // valid until the next remove.
    void take(const char*& data, std::size_t& length, std::size_t& fresh);
    // Reader: drops the first n bytes of the last view and ends the read; n
    // above the view's length is a fatal error.
    void remove(std::size_t n);

    // Room kept at the head of each further run for the bytes the reader
    // left at the end of the run before it.
    static constexpr std::size_t back_headroom = 65536;
    // A further run doubles the size of the one before it up to this size
    // (a socket read's room and the headroom fit it), so a burst queues in
    // runs of this size from the store.
    static constexpr std::size_t chain_run_size = retained_capacity;
    // A room shorter than asked is handed out while at least this much is
    // left in the last run; less, and a further run starts.
    static constexpr std::size_t min_room = 65536;

    // Bytes queued, any thread.
    std::size_t size() const;

private:
    // A run after the front one, with its bytes from `start` on queued
    // (before them its headroom, or bytes already taken).
    struct chained_run_t {
        wire_bytes_t bytes;
        std::size_t start = 0;
    };

    void account();
    // The run new bytes go to: the front while they fit there (or a room
    // shortened to what it has left), or while it holds nothing unread and
    // the reader is not reading; else the last run, or a new one.
    wire_bytes_t& target_for(std::size_t& length, bool shorten);
    // Queued bytes of the runs after the front one, and of the first of them.
    std::size_t back_bytes() const;
    std::size_t next_bytes() const { return back_.empty() ? 0 : visible(back_.front().bytes) - back_.front().start; }
    // Brings the next run's bytes behind the reader's rest, under the lock.
    void join_back();
    // Drops the next run (its memory goes back to the store).
    void drop_next();
    // The writer's room, or null; under the lock.
    const char* room_start() const { return reserved_in_ ? reserved_in_->data() + reserved_in_->size() - room_ : nullptr; }
    // Bytes of a run that the reader may see (a room at its end is not).
    std::size_t visible(const wire_bytes_t& run) const { return run.size() - (reserved_in_ == &run ? room_ : 0); }

    wire_buffer_account_t& account_;
    mutable std::mutex lock_;
    wire_bytes_t front_;
    std::size_t front_start_ = 0;  // bytes at the start of front_ already removed
    std::deque<chained_run_t> back_;  // the runs after the front one, in order
    bool join_all_ = false;           // the reader needs the next run's bytes behind its rest
    bool reading_ = false;
    wire_bytes_t* reserved_in_ = nullptr;  // the run holding the writer's room
    std::size_t room_ = 0;
    std::size_t shown_ = 0;  // bytes the reader has seen
    std::int64_t accounted_capacity_ = 0;
    std::int64_t accounted_used_ = 0;
};

}  // namespace Core_Wire
