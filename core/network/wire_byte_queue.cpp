#include "core/network/wire_byte_queue.h"

#include "core/common/fatal_error.h"
#include "core/common/time_helpers.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Core_Wire {

wire_buffer_account_t& send_buffer_account() {
    static wire_buffer_account_t account;
    return account;
}

wire_buffer_account_t& receive_buffer_account() {
    static wire_buffer_account_t account;
    return account;
}

wire_bytes_t::~wire_bytes_t() { WireRunStore::instance().give(run_); }

wire_bytes_t::wire_bytes_t(wire_bytes_t&& other) noexcept
    : run_(std::exchange(other.run_, wire_run_t())),
      size_(std::exchange(other.size_, 0)),
      high_water_(std::exchange(other.high_water_, 0)),
      last_large_ms_(std::exchange(other.last_large_ms_, 0)) {}

wire_bytes_t& wire_bytes_t::operator=(wire_bytes_t&& other) noexcept {
    if (this != &other) {
        WireRunStore::instance().give(std::exchange(run_, std::exchange(other.run_, wire_run_t())));
        size_ = std::exchange(other.size_, 0);
        high_water_ = std::exchange(other.high_water_, 0);
        last_large_ms_ = std::exchange(other.last_large_ms_, 0);
    }
    return *this;
}

namespace {

std::atomic<std::uint64_t> g_moved_bytes{0};

}  // namespace

std::uint64_t wire_bytes_t::moved_bytes() { return g_moved_bytes.load(std::memory_order_relaxed); }

void wire_bytes_t::move_to_run(std::size_t least) {
    WireRunStore& store = WireRunStore::instance();
    const wire_run_t run = store.take(least);
    if (size_ > 0) {
        std::memcpy(run.bytes, run_.bytes, size_);
        g_moved_bytes.fetch_add(size_, std::memory_order_relaxed);
    }
    store.give(std::exchange(run_, run));
}

void wire_bytes_t::make_room(std::size_t n) {
    if (!fits(n)) move_to_run(std::max(size_ + n, run_.capacity * 2));
}

void wire_bytes_t::grow_by(std::size_t n) {
    make_room(n);
    size_ += n;
    high_water_ = std::max(high_water_, size_);
}

void wire_bytes_t::append(const char* bytes, std::size_t n) {
    const std::size_t at = size_;
    grow_by(n);
    std::memcpy(run_.bytes + at, bytes, n);
}

void wire_bytes_t::erase_front(std::size_t n) {
    if (n < size_) std::memmove(run_.bytes, run_.bytes + n, size_ - n);
    size_ -= std::min(n, size_);
}

void wire_bytes_t::release_surplus(std::size_t keep) {
    if (size_ == 0 && run_.capacity > keep) {
        WireRunStore::instance().give(std::exchange(run_, wire_run_t()));
        high_water_ = 0;
        return;
    }
    // The clock is read only where it decides something: most calls come
    // from a reader at full speed, or find a run already small.
    if (high_water_ > keep / 2) last_large_ms_ = Core_Common::tick_count_ms();
    high_water_ = size_;
    if (run_.capacity <= keep || size_ > keep / 2 || Core_Common::tick_count_ms() - last_large_ms_ < quiet_ms) return;
    move_to_run(keep);
}

WireByteQueue::WireByteQueue(wire_buffer_account_t& account) : account_(account) {}

WireByteQueue::~WireByteQueue() {
    account_.capacity -= accounted_capacity_;
    account_.used -= accounted_used_;
}

wire_bytes_t& WireByteQueue::target_for(std::size_t& length, bool shorten) {
    // A last further run that queues nothing and has no room for these
    // bytes makes way for one that has.
    if (!back_.empty() && back_.back().bytes.size() == back_.back().start && !back_.back().bytes.fits(length))
        back_.pop_back();
    wire_bytes_t& last = back_.empty() ? front_ : back_.back().bytes;
    if (last.fits(length)) return last;
    if (back_.empty() && !reading_ && visible(front_) == front_start_) {
        // The front run grows only while it holds nothing unread: bytes that
        // do not fit behind unread ones start a further run, so that nothing
        // queued is ever copied to make room.
        front_.shrink_to(0);
        front_start_ = 0;
        return front_;
    }
    const std::size_t left = last.capacity() - last.size();
    if (shorten && left >= min_room) {
        length = left;
        return last;
    }
    const std::size_t capacity =
        std::max(back_headroom + length, std::min(chain_run_size, 2 * std::max(last.capacity(), back_headroom)));
    chained_run_t& run = back_.emplace_back();
    run.bytes.make_room(capacity);
    run.bytes.grow_by(back_headroom);
    run.start = back_headroom;
    return run.bytes;
}

std::size_t WireByteQueue::back_bytes() const {
    std::size_t bytes = 0;
    for (const chained_run_t& run : back_) bytes += visible(run.bytes) - run.start;
    return bytes;
}

void WireByteQueue::join_back() {
    chained_run_t& next = back_.front();
    const std::size_t rest = visible(front_) - front_start_;
    if (rest <= next.start) {
        // The next run becomes the front one; the rest (at most the headroom)
        // goes just before its bytes. The writer's room, if it is in that
        // run, stays where it is.
        if (rest > 0) std::memcpy(next.bytes.data() + next.start - rest, front_.data() + front_start_, rest);
        const std::size_t start = next.start - rest;
        std::swap(front_, next.bytes);
        if (reserved_in_ == &next.bytes) reserved_in_ = &front_;
        front_start_ = start;
        drop_next();
        join_all_ = false;  // the view holds the next run's bytes now
        return;
    }
    if (!join_all_) return;  // the rest is read first
    // One message longer than the headroom spans the runs: the next run's
    // bytes are copied behind it. A room of the writer's stays in that run,
    // whose copied bytes then count as taken.
    const std::size_t bytes = next_bytes();
    front_.append(next.bytes.data() + next.start, bytes);
    if (reserved_in_ == &next.bytes) {
        next.start += bytes;
    } else {
        drop_next();
    }
    join_all_ = false;
}

void WireByteQueue::drop_next() { back_.pop_front(); }

void WireByteQueue::append(const char* data, std::size_t length) {
    if (length == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (reserved_in_) Core_Common::crash(static_cast<std::int64_t>(room_), static_cast<std::int64_t>(length));
    target_for(length, false).append(data, length);
    account();
}

char* WireByteQueue::reserve(std::size_t& length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (reserved_in_) Core_Common::crash(static_cast<std::int64_t>(room_), static_cast<std::int64_t>(length));
    wire_bytes_t& target = target_for(length, true);
    const std::size_t at = target.size();
    target.grow_by(length);
    reserved_in_ = &target;
    room_ = length;
    account();
    return target.data() + at;
}

bool WireByteQueue::commit(const char* room, std::size_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    if (room == nullptr || room != room_start()) return false;
    if (n > room_) Core_Common::crash(static_cast<std::int64_t>(n), static_cast<std::int64_t>(room_));
    reserved_in_->shrink_to(reserved_in_->size() - room_ + n);
    reserved_in_ = nullptr;
    room_ = 0;
    account();
    return true;
}

const char* WireByteQueue::reserved() const {
    std::lock_guard<std::mutex> guard(lock_);
    return room_start();
}

void WireByteQueue::take(const char*& data, std::size_t& length, std::size_t& fresh) {
    std::lock_guard<std::mutex> guard(lock_);
    reading_ = true;
    if (next_bytes() > 0) join_back();
    length = visible(front_) - front_start_;
    data = front_.data() + front_start_;
    fresh = length - shown_;
    shown_ = length;
    account();
}

void WireByteQueue::remove(std::size_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t length = visible(front_) - front_start_;
    if (n > length) Core_Common::crash(static_cast<std::int64_t>(n), static_cast<std::int64_t>(length));
    // A view seen whole of which nothing was used waits for more bytes: the
    // next run's are joined to it at the next take.
    if (n == 0 && length > 0 && next_bytes() > 0) join_all_ = true;
    front_start_ += n;
    shown_ = shown_ > n ? shown_ - n : 0;
    // The removed bytes leave the run once they are the larger part of it
    // and the rest is short (a message's start): the run keeps its room
    // without a long move. A run holding the writer's room stays where it
    // is, and one whose rest will move into the next run's headroom is left
    // as it is too.
    if (reserved_in_ != &front_ && back_.empty()) {
        if (front_start_ == front_.size()) {
            front_.shrink_to(0);
            front_start_ = 0;
            front_.release_surplus(retained_capacity);
        } else if (front_start_ > front_.size() / 2 && front_.size() - front_start_ <= back_headroom) {
            front_.erase_front(front_start_);
            front_start_ = 0;
            front_.release_surplus(retained_capacity);
        }
    }
    reading_ = false;
    account();
}

std::size_t WireByteQueue::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return visible(front_) - front_start_ + back_bytes();
}

void WireByteQueue::account() {
    std::size_t back_capacity = 0;
    for (const chained_run_t& run : back_) back_capacity += run.bytes.capacity();
    const auto capacity = static_cast<std::int64_t>(front_.capacity() + back_capacity);
    const auto used = static_cast<std::int64_t>(visible(front_) - front_start_ + back_bytes());
    account_.capacity += capacity - accounted_capacity_;
    account_.used += used - accounted_used_;
    accounted_capacity_ = capacity;
    accounted_used_ = used;
}

}  // namespace Core_Wire
