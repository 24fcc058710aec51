/*
 * Signals travel as an eventfd counter: set adds to it, reset reads it back to zero, and
 * wait_for_readable only polls. A wait consumes nothing, so a woken thread has to call reset or
 * its next wait returns at once.
 */
#include "platform/auto_reset_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

namespace platform {

auto_reset_event::auto_reset_event() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

auto_reset_event::~auto_reset_event() { ::close(fd_); }

void auto_reset_event::set() {
    const std::uint64_t one = 1;
    // Only a counter at its maximum refuses, and that event is set already.
    [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool auto_reset_event::reset() {
    std::uint64_t count = 0;
    // Reading takes the whole count and zeroes it, so three sets give one true. On a zero count
    // the non-blocking read fails instead of waiting, which gives false.
    return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count != 0;
}

int wait_for_readable(std::initializer_list<int> fds, int timeout_ms) {
    std::vector<pollfd> polls;
    polls.reserve(fds.size());
    for (int fd : fds) polls.push_back(pollfd{fd, POLLIN, 0});
    for (;;) {
        const int n = ::poll(polls.data(), polls.size(), timeout_ms < 0 ? -1 : timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        for (std::size_t i = 0; i < polls.size(); ++i)
            if (polls[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) return static_cast<int>(i);
        return -1;
    }
}

}  // namespace platform
