#pragma once
// Real proxy programs for the tests, each on its own 127.0.0.x address with a
// configuration written to a temporary folder, and an echo server on
// 127.0.0.1 as the target behind them.
#include "platform/process_spawn.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_program.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

inline sockaddr_in address_of(const std::string& address, std::uint16_t port) {
    sockaddr_in a = loopback(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// A port on which nothing listens at that address right now.
inline std::uint16_t unused_port_at(const std::string& address) {
    fd_guard s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = address_of(address, 0);
    ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &len);
    return ntohs(bound.sin_port);
}

// Echoes every byte of every connection back, each connection on a thread.
class EchoServer {
public:
    EchoServer() : thread_([this] { run(); }) {}
    ~EchoServer() {
        ::shutdown(listener_.fd.fd, SHUT_RDWR);
        thread_.join();
        std::lock_guard<std::mutex> guard(lock_);
        for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        for (std::thread& t : workers_) t.join();
        for (int fd : connections_) ::close(fd);
    }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    std::uint16_t port() const { return listener_.port; }

private:
    void run() {
        for (;;) {
            const int fd = ::accept(listener_.fd.fd, nullptr, nullptr);
            if (fd < 0) return;
            set_receive_timeout(fd);
            std::lock_guard<std::mutex> guard(lock_);
            connections_.push_back(fd);
            workers_.emplace_back([fd] {
                char buf[65536];
                for (;;) {
                    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0 || !send_all(fd, std::string(buf, static_cast<std::size_t>(n)))) break;
                }
                ::shutdown(fd, SHUT_WR);
            });
        }
    }

    TestListener listener_;
    std::mutex lock_;
    std::vector<int> connections_;
    std::list<std::thread> workers_;
    std::thread thread_;  // last: starts when everything else is ready
};

// A proxy program started for one test and ended (by its process id) with it.
class ProxyProgram {
public:
    // Where the program is installed; empty when it is not.
    static std::string find(const std::vector<std::string>& candidates) {
        for (const std::string& path : candidates)
            if (::access(path.c_str(), X_OK) == 0) return path;
        return {};
    }

    explicit ProxyProgram(const std::string& address) : address_(address), port_(unused_port_at(address)) {}
    ~ProxyProgram() { stop(); }
    ProxyProgram(const ProxyProgram&) = delete;
    ProxyProgram& operator=(const ProxyProgram&) = delete;

    const std::string& address() const { return address_; }
    std::uint16_t port() const { return port_; }
    const TempDir& dir() const { return dir_; }

    std::string write_config(const std::string& name, const std::string& text) const {
        const std::string path = dir_.file(name);
        std::ofstream(path) << text;
        return path;
    }

    // Starts the program and waits until it accepts connections.
    bool start(const std::vector<std::string>& argv) {
        pid_ = qv_test::spawn_test_program(argv, dir_.path());
        if (pid_ <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            fd_guard s(::socket(AF_INET, SOCK_STREAM, 0));
            sockaddr_in a = address_of(address_, port_);
            if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            int code = 0;
            if (platform::wait_process(pid_, 20, code) == platform::wait_result_enum::exited) {
                pid_ = -1;
                return false;
            }
        }
        return false;
    }

    void stop() {
        qv_test::stop_test_program(pid_);
        pid_ = -1;
    }

private:
    std::string address_;
    std::uint16_t port_;
    TempDir dir_;
    pid_t pid_ = -1;
};

}  // namespace qv_test
