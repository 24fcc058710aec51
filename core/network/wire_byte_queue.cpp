#include "core/network/wire_byte_queue.h"

#include "core/common/fatal_error.h"

namespace Core_Wire {

wire_buffer_account_t& send_buffer_account() {
    static wire_buffer_account_t account;
    return account;
}

wire_buffer_account_t& receive_buffer_account() {
    static wire_buffer_account_t account;
    return account;
}

WireByteQueue::WireByteQueue(wire_buffer_account_t& account) : account_(account) {}

WireByteQueue::~WireByteQueue() {
    account_.capacity -= accounted_capacity_;
    account_.used -= accounted_used_;
}

void WireByteQueue::append(const char* data, std::size_t length) {
    if (length == 0) return;
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<char>& target = (back_.empty() && !reading_) ? front_ : back_;
    target.insert(target.end(), data, data + length);
    account();
}

void WireByteQueue::take(const char*& data, std::size_t& length, std::size_t& fresh) {
    std::lock_guard<std::mutex> guard(lock_);
    reading_ = true;
    if (!back_.empty()) {
        front_.insert(front_.end(), back_.begin(), back_.end());
        back_.clear();
        trim(back_);
    }
    length = front_.size() - front_start_;
    data = front_.data() + front_start_;
    fresh = length - shown_;
    shown_ = length;
    account();
}

void WireByteQueue::remove(std::size_t n) {
    std::lock_guard<std::mutex> guard(lock_);
    const std::size_t length = front_.size() - front_start_;
    if (n > length) Core_Common::crash(static_cast<std::int64_t>(n), static_cast<std::int64_t>(length));
    front_start_ += n;
    shown_ = shown_ > n ? shown_ - n : 0;
    // The removed bytes leave the vector once they are the larger part of it,
    // so that removing small pieces from a large buffer stays cheap.
    if (front_start_ == front_.size()) {
        front_.clear();
        front_start_ = 0;
        trim(front_);
    } else if (front_start_ > front_.size() / 2) {
        front_.erase(front_.begin(), front_.begin() + static_cast<std::ptrdiff_t>(front_start_));
        front_start_ = 0;
        trim(front_);
    }
    reading_ = false;
    account();
}

void WireByteQueue::trim(std::vector<char>& buffer) {
    if (buffer.capacity() <= retained_capacity || buffer.size() > retained_capacity / 2) return;
    std::vector<char> smaller;
    smaller.reserve(retained_capacity);
    smaller.assign(buffer.begin(), buffer.end());
    buffer.swap(smaller);
}

std::size_t WireByteQueue::size() const {
    std::lock_guard<std::mutex> guard(lock_);
    return front_.size() - front_start_ + back_.size();
}

void WireByteQueue::account() {
    const auto capacity = static_cast<std::int64_t>(front_.capacity() + back_.capacity());
    const auto used = static_cast<std::int64_t>(front_.size() - front_start_ + back_.size());
    account_.capacity += capacity - accounted_capacity_;
    account_.used += used - accounted_used_;
    accounted_capacity_ = capacity;
    accounted_used_ = used;
}

}  // namespace Core_Wire
