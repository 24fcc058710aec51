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

void wire_bytes_t::move_to_run(std::size_t least) {
    WireRunStore& store = WireRunStore::instance();
    const wire_run_t run = store.take(least);
    if (size_ > 0) std::memcpy(run.bytes, run_.bytes, size_);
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

wire_bytes_t& WireByteQueue::target_for(std::size_t length) {
    if (back_.empty()) {
        // The front run grows only while it holds nothing unread: bytes that
        // do not fit behind unread ones start the back run, so that nothing
        // queued is ever copied to make room.
        if (front_.fits(length)) return front_;
        if (!reading_ && visible(front_) == front_start_) {
            front_.shrink_to(0);
            front_start_ = 0;
            return front_;
        }
        back_.make_room(back_headroom + length);
        back_.grow_by(back_headroom);
        back_start_ = back_headroom;
    }
    return back_;
}

void WireByteQueue::join_back() {
    const std::size_t rest = visible(front_) - front_start_;
    if (rest <= back_start_) {
        // The runs trade places; the rest (at most the headroom) goes just
        // before the back run's bytes. The writer's room, if it is in the
        // back run, stays where it is.
        if (rest > 0) std::memcpy(back_.data() + back_start_ - rest, front_.data() + front_start_, rest);
        const std::size_t start = back_start_ - rest;
        std::swap(front_, back_);
        if (reserved_in_ == &back_) reserved_in_ = &front_;
        front_start_ = start;
        empty_back();
        join_all_ = false;  // everything queued is in the view now
        return;
    }
    if (!join_all_) return;  // the rest is read first
    // One message longer than the headroom spans the runs: the back run's
    // bytes are copied behind it. A room of the writer's stays in the back
    // run, whose copied bytes then count as taken.
    const std::size_t bytes = back_bytes();
    front_.append(back_.data() + back_start_, bytes);
    if (reserved_in_ == &back_) {
        back_start_ += bytes;
    } else {
        empty_back();
    }
    join_all_ = false;
}

void WireByteQueue::empty_back() {
    back_.shrink_to(0);
    back_start_ = 0;
    back_.release_surplus(retained_capacity);
}

void WireByteQueue::append(const char* data, std::size_t length) {
    if (length == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (reserved_in_) Core_Common::crash(static_cast<std::int64_t>(room_), static_cast<std::int64_t>(length));
    target_for(length).append(data, length);
    account();
}

char* WireByteQueue::reserve(std::size_t length) {
    std::lock_guard<std::mutex> guard(lock_);
    if (reserved_in_) Core_Common::crash(static_cast<std::int64_t>(room_), static_cast<std::int64_t>(length));
    wire_bytes_t& target = target_for(length);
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
    if (back_bytes() > 0) join_back();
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
    // back run's are joined to it at the next take.
    if (n == 0 && length > 0 && back_bytes() > 0) join_all_ = true;
    front_start_ += n;
    shown_ = shown_ > n ? shown_ - n : 0;
    // The removed bytes leave the run once they are the larger part of it
    // and the rest is short (a message's start): the run keeps its room
    // without a long move. A run holding the writer's room stays where it
    // is, and one whose rest will move into the back run's headroom is left
    // as it is too.
    if (reserved_in_ != &front_ && back_bytes() == 0) {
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
    // The back run's room, grown while the reader worked, goes back the same way.
    if (back_.empty() && reserved_in_ != &back_) back_.release_surplus(retained_capacity);
    reading_ = false;
    account();
}

std::size_t WireByteQueue::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return visible(front_) - front_start_ + back_bytes();
}

void WireByteQueue::account() {
    const auto capacity = static_cast<std::int64_t>(front_.capacity() + back_.capacity());
    const auto used = static_cast<std::int64_t>(visible(front_) - front_start_ + back_bytes());
    account_.capacity += capacity - accounted_capacity_;
    account_.used += used - accounted_used_;
    accounted_capacity_ = capacity;
    accounted_used_ = used;
}

}  // namespace Core_Wire
