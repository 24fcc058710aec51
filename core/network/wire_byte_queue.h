#pragma once
// The receive and send buffer of a wire link: a byte queue for one writer
// thread and one reader thread. The reader takes a view of the queued bytes
// and works on it without the lock while the writer goes on appending behind
// it; the reader then removes what it used, which ends its read.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Core_Wire {

// Process-wide capacity and use of one kind of buffer (all links' send
// buffers, or all their receive buffers), for the status text.
struct wire_buffer_account_t {
    std::atomic<std::int64_t> capacity{0};
    std::atomic<std::int64_t> used{0};
};

wire_buffer_account_t& send_buffer_account();
wire_buffer_account_t& receive_buffer_account();

class WireByteQueue {
public:
    // A buffer that a burst grew beyond this gives the surplus back once the
    // reader has taken the burst: a link holds a few megabytes at full speed
    // and should not keep them while it idles or trickles.
    static constexpr std::size_t retained_capacity = 1048576;

    explicit WireByteQueue(wire_buffer_account_t& account);
    ~WireByteQueue();
    WireByteQueue(const WireByteQueue&) = delete;
    WireByteQueue& operator=(const WireByteQueue&) = delete;

    // Writer.
    void append(const char* data, std::size_t length);

    // Reader: the queued bytes (everything appended so far) and how many of
    // them are new since the previous take. The view stays valid until the
    // next remove.
    void take(const char*& data, std::size_t& length, std::size_t& fresh);
    // Reader: drops the first n bytes of the last view and ends the read; n
    // above the queued length is a fatal error.
    void remove(std::size_t n);

    // Bytes queued, any thread.
    std::size_t size() const;

private:
    void account();
    // Gives back the surplus capacity of an emptied or compacted buffer.
    static void trim(std::vector<char>& buffer);

    wire_buffer_account_t& account_;
    mutable std::mutex lock_;
    std::vector<char> front_;
    std::size_t front_start_ = 0;  // bytes at the start of front_ already removed
    std::vector<char> back_;
    bool reading_ = false;
    std::size_t shown_ = 0;  // bytes the reader has seen
    std::int64_t accounted_capacity_ = 0;
    std::int64_t accounted_used_ = 0;
};

}  // namespace Core_Wire
