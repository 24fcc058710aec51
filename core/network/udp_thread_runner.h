#pragma once
// What the two UDP threads (core/network/udp_recv_thread.h,
// udp_send_thread.h) share: a named thread serving the UDP socket, with a
// stop event that its waits include and a stop flag that its loops check.
#include "core/common/thread_basic.h"
#include "platform/auto_reset_event.h"

#include <atomic>
#include <functional>
#include <string>

namespace Core_Socket {

class UDPThreadRunner {
public:
    UDPThreadRunner() = default;
    // A running thread is stopped first, so an owner that declares its runner
    // last keeps every member the thread uses alive until it ended.
    ~UDPThreadRunner();
    UDPThreadRunner(const UDPThreadRunner&) = delete;
    UDPThreadRunner& operator=(const UDPThreadRunner&) = delete;

    // Stops a running thread, then runs body(fd) on a new thread of that name
    // (normal priority).
    void start(int fd, const std::string& name, std::function<void(int)> body);
    // When running: sets the stop flag, then signals the stop event (so a
    // loop that is under way sees the flag whatever woke it), waits for the
    // thread to end and joins it.
    void stop();
    bool is_running() const { return running_; }

    bool stopping() const { return stopping_.load(); }
    // Readable once a stop was asked for.
    int stop_fd() const { return stop_event_.fd(); }

private:
    platform::auto_reset_event stop_event_;
    std::atomic<bool> stopping_{false};
    bool running_ = false;
    Core_Common::thread_basic thread_;
};

}  // namespace Core_Socket
