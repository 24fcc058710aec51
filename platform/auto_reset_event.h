#pragma once
// Waiting for work on worker threads that serve sockets: an auto-reset event
// (an eventfd that a wait leaves set until its owner takes it) and a wait for
// the first of several descriptors (events or sockets) to become readable.
#include <initializer_list>

namespace platform {

class auto_reset_event {
public:
    // Not set. Throws std::system_error when no eventfd can be made.
    auto_reset_event();
    ~auto_reset_event();
    auto_reset_event(const auto_reset_event&) = delete;
    auto_reset_event& operator=(const auto_reset_event&) = delete;

    // Any thread; setting an event that is already set changes nothing.
    void set();
    // Takes the signal: true when the event was set; it is not set afterwards.
    bool reset();
    // Readable while the event is set.
    int fd() const { return fd_; }

private:
    int fd_;
};

// Waits until at least one of the descriptors is readable (an error or hang-up
// counts as readable, so its reader learns of it) and returns the index of the
// first such descriptor in list order; -1 after timeout_ms (negative: no
// limit) or when the wait itself fails.
int wait_for_readable(std::initializer_list<int> fds, int timeout_ms);

}  // namespace platform
