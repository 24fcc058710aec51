#pragma once
// An attacker's flood of idle TCP connections: a thread of the test, moved
// into the other namespace of a NetworkNamespacePair, keeps `count`
// connections open to an address and port without ever sending a byte, and
// opens a new one for each the other side closes (at most `reopen_per_round`
// per 50 ms round). It counts what it holds; it stops with the object.
#include "tests/support/network_namespace_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

class ConnectionFlood {
public:
    ConnectionFlood(const NetworkNamespacePair& pair, const std::string& address, std::uint16_t port, int count,
                    int reopen_per_round = 50)
        : pair_(pair), address_(address), port_(port), count_(count), reopen_per_round_(reopen_per_round) {
        // The flood's descriptors are the test process's.
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        thread_ = std::thread([this] { run(); });
    }
    ~ConnectionFlood() { stop(); }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    void stop() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool failed() const { return failed_; }
    // Connections established now, the most at once, all ever opened, and
    // those the other side closed.
    int held() const { return held_; }
    int peak() const { return peak_; }
    std::uint64_t opened() const { return opened_; }
    std::uint64_t closed_by_other_side() const { return closed_by_other_side_; }

private:
    struct slot_t {
        int fd = -1;
        bool established = false;
    };

    void run() {
        if (!pair_.enter_remote()) {
            failed_ = true;
            return;
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(port_);
        ::inet_pton(AF_INET, address_.c_str(), &target.sin_addr);
        std::vector<slot_t> slots(static_cast<std::size_t>(count_));
        std::vector<pollfd> polled;
        std::vector<slot_t*> of_polled;
        auto round_start = std::chrono::steady_clock::now() - round;
        while (!stopping_) {
            // Polls return early as connections change: the rounds of
            // opening keep their own pace.
            int reopened = reopen_per_round_;
            if (std::chrono::steady_clock::now() - round_start >= round) {
                round_start = std::chrono::steady_clock::now();
                reopened = 0;
            }
            for (slot_t& s : slots) {
                if (s.fd >= 0 || reopened >= reopen_per_round_) continue;
                s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (s.fd < 0) break;
                s.established = false;
                ++reopened;
                ++opened_;
                if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 &&
                    errno != EINPROGRESS) {
                    ::close(s.fd);
                    s.fd = -1;
                }
            }
            polled.clear();
            of_polled.clear();
            for (slot_t& s : slots) {
                if (s.fd < 0) continue;
                polled.push_back({s.fd, static_cast<short>(s.established ? POLLIN : POLLOUT), 0});
                of_polled.push_back(&s);
            }
            ::poll(polled.data(), polled.size(), static_cast<int>(round.count()));
            for (std::size_t i = 0; i < polled.size(); ++i) {
                slot_t& s = *of_polled[i];
                const short events = polled[i].revents;
                if (events == 0) continue;
                bool closed = (events & (POLLERR | POLLHUP)) != 0;
                if (!closed && !s.established) {
                    int error = 0;
                    socklen_t size = sizeof error;
                    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                    if (error == 0) s.established = true;
                    else closed = true;
                } else if (!closed) {
                    char byte;
                    closed = ::recv(s.fd, &byte, 1, MSG_DONTWAIT) <= 0;
                    if (closed) ++closed_by_other_side_;
                }
                if (closed) {
                    ::close(s.fd);
                    s.fd = -1;
                }
            }
            held_ = static_cast<int>(std::count_if(slots.begin(), slots.end(),
                                                   [](const slot_t& s) { return s.fd >= 0 && s.established; }));
            peak_ = std::max<int>(peak_, held_);
        }
        for (slot_t& s : slots)
            if (s.fd >= 0) ::close(s.fd);
        held_ = 0;
    }

    static constexpr std::chrono::milliseconds round{50};

    const NetworkNamespacePair& pair_;
    std::string address_;
    std::uint16_t port_;
    int count_;
    int reopen_per_round_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int> held_{0};
    std::atomic<int> peak_{0};
    std::atomic<std::uint64_t> opened_{0};
    std::atomic<std::uint64_t> closed_by_other_side_{0};
};

}  // namespace qv_test
