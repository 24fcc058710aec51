#pragma once
// A scripted HTTP server on 127.0.0.1 for the HTTP client's tests: it reads
// each request (head and Content-Length body) of every connection, records
// it, and lets the test's script answer with whatever bytes it likes, in the
// segments it likes, keeping the connection open or closing it.
#include "tests/core/network/loopback_sockets.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

class ScriptedHTTPServer {
public:
    // Answers one request on fd; false closes the connection afterwards.
    using script_t = std::function<bool(int fd, const std::string& request)>;

    explicit ScriptedHTTPServer(script_t script) : script_(std::move(script)), thread_([this] { run(); }) {}
    ~ScriptedHTTPServer() {
        stopping_ = true;
        ::shutdown(listener_.fd.fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
        }
        thread_.join();
    }
    ScriptedHTTPServer(const ScriptedHTTPServer&) = delete;
    ScriptedHTTPServer& operator=(const ScriptedHTTPServer&) = delete;

    std::uint16_t port() const { return listener_.port; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    int connections() const { return connections_.load(); }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

    // Writes the segments with a pause between them, so that each arrives in
    // a delivery of its own.
    static void send_segments(int fd, const std::vector<std::string>& segments) {
        for (std::size_t i = 0; i < segments.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            send_all(fd, segments[i]);
        }
    }

private:
    void run() {
        while (!stopping_) {
            const int fd = listener_.accept_one();
            if (fd < 0) continue;
            ++connections_;
            fd_guard guard(fd);
            set_current(fd);
            std::string pending;
            while (!stopping_) {
                std::string request;
                if (!read_request(fd, pending, request)) break;
                {
                    std::lock_guard<std::mutex> lock(lock_);
                    requests_.push_back(request);
                }
                if (!script_(fd, request)) break;
            }
            set_current(-1);
        }
    }

    void set_current(int fd) {
        std::lock_guard<std::mutex> guard(lock_);
        current_ = fd;
        if (fd >= 0 && stopping_) ::shutdown(fd, SHUT_RDWR);
    }

    static bool read_request(int fd, std::string& pending, std::string& request) {
        char buf[65536];
        for (;;) {
            const std::size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t length = 0;
                const std::size_t at = pending.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
                if (pending.size() >= end + 4 + length) {
                    request = pending.substr(0, end + 4 + length);
                    pending.erase(0, request.size());
                    return true;
                }
            }
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    script_t script_;
    TestListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex lock_;
    std::vector<std::string> requests_;
    int current_ = -1;  // the connection being served
    std::thread thread_;  // last: starts when everything else is ready
};

}  // namespace qv_test
