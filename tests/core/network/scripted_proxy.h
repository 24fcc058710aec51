#pragma once
// A proxy on 127.0.0.1 that plays a script on each connection it accepts (one
// at a time, on its own thread): for every exchange it reads exactly the
// bytes it expects and answers with the given pieces (a short pause between
// pieces, so that they arrive apart); then it acts as the target and echoes,
// closes, or holds the connection until released. What it read that differs
// from the script is kept for the test to see.
#include "tests/core/network/loopback_sockets.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

struct proxy_exchange_t {
    std::string expect;              // the exact bytes the client must send
    std::vector<std::string> reply;  // sent piece by piece
    bool hold_before_reply = false;  // answers only once released
};

// Bytes as hexadecimal pairs, for messages about binary requests.
inline std::string hex_bytes(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

enum class proxy_end_enum { echo, close, hold };

class ScriptedProxy {
public:
    ScriptedProxy(std::vector<proxy_exchange_t> script, proxy_end_enum end)
        : script_(std::move(script)), end_(end), thread_([this] { run(); }) {}
    ~ScriptedProxy() {
        stopping_ = true;
        release();
        ::shutdown(listener_.fd.fd, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        }
        thread_.join();
    }
    ScriptedProxy(const ScriptedProxy&) = delete;
    ScriptedProxy& operator=(const ScriptedProxy&) = delete;

    std::uint16_t port() const { return listener_.port; }
    int connections() const { return connections_.load(); }
    // Empty while everything read matched the script.
    std::string mismatch() {
        std::lock_guard<std::mutex> guard(lock_);
        return mismatch_;
    }
    // The script reached its end on the current connection.
    bool done() const { return done_.load(); }
    // Lets a held connection go on (it then echoes).
    void release() {
        std::lock_guard<std::mutex> guard(lock_);
        released_ = true;
        wake_.notify_all();
    }

private:
    static bool read_exact(int fd, std::string& out, std::size_t size) {
        out.clear();
        char buf[4096];
        while (out.size() < size) {
            const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
            if (n <= 0) return false;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    static void echo(int fd) {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || !send_all(fd, std::string(buf, static_cast<std::size_t>(n)))) return;
        }
    }

    void serve(int fd) {
        for (const proxy_exchange_t& step : script_) {
            std::string got;
            if (!read_exact(fd, got, step.expect.size()) || got != step.expect) {
                std::lock_guard<std::mutex> guard(lock_);
                mismatch_ += "expected [" + hex_bytes(step.expect) + "] read [" + hex_bytes(got) + "]\n";
                return;
            }
            if (step.hold_before_reply) wait_for_release();
            for (std::size_t i = 0; i < step.reply.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
                if (!send_all(fd, step.reply[i])) return;
            }
        }
        done_ = true;
        if (end_ == proxy_end_enum::close) return;
        if (end_ == proxy_end_enum::hold) wait_for_release();
        echo(fd);
    }

    void wait_for_release() {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return released_; });
    }

    void run() {
        while (!stopping_) {
            const int fd = ::accept(listener_.fd.fd, nullptr, nullptr);
            if (fd < 0) return;
            set_receive_timeout(fd);
            ++connections_;
            done_ = false;
            {
                std::lock_guard<std::mutex> guard(lock_);
                connection_ = fd;
            }
            serve(fd);
            {
                std::lock_guard<std::mutex> guard(lock_);
                connection_ = -1;
            }
            ::close(fd);
        }
    }

    TestListener listener_;
    const std::vector<proxy_exchange_t> script_;
    const proxy_end_enum end_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool released_ = false;
    int connection_ = -1;
    std::string mismatch_;
    std::thread thread_;  // last: starts when everything else is ready
};

}  // namespace qv_test
