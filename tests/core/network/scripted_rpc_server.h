#pragma once
// A scripted RPC server for tests: a plain listener on 127.0.0.1 served on its
// own thread, which reads one request frame per connection as the wire
// carries it and hands it to the test's script.
#include "tests/core/network/loopback_sockets.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

struct rpc_request_t {
    std::string raw;
    std::uint64_t session = 0;
};

inline bool read_exactly(int fd, std::string& out, std::size_t size) {
    while (out.size() < size) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
        if (n <= 0) return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

inline std::uint64_t be_at(const std::string& s, std::size_t at, int size) {
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | static_cast<std::uint8_t>(s[at + i]);
    return v;
}

// Reads one request frame (preamble to body) as the wire carries it.
inline bool read_request(int fd, rpc_request_t& request) {
    if (!read_exactly(fd, request.raw, 18)) return false;
    const std::size_t header = be_at(request.raw, 16, 2);
    if (!read_exactly(fd, request.raw, 16 + header)) return false;
    const std::size_t body = be_at(request.raw, 20, 4);
    if (!read_exactly(fd, request.raw, 16 + header + body)) return false;
    request.session = be_at(request.raw, 24, 8);
    return true;
}

// Serves connections one after another on its own thread: reads one request
// frame from each and runs the script on it; the connection closes when the
// script returns.
class ScriptedRpcServer {
public:
    using script_t = std::function<void(int fd, const rpc_request_t&)>;

    explicit ScriptedRpcServer(script_t script, int connections = 1)
        : thread_([this, script, connections] {
              for (int i = 0; i < connections; ++i) {
                  fd_guard peer(listener_.accept_one());
                  if (peer.fd < 0) return;
                  rpc_request_t request;
                  if (!read_request(peer.fd, request)) return;
                  {
                      std::lock_guard<std::mutex> guard(lock_);
                      requests_.push_back(request);
                  }
                  script(peer.fd, request);
              }
              finished_ = true;
          }) {}
    ~ScriptedRpcServer() { thread_.join(); }

    std::uint16_t port() const { return listener_.port; }
    // Every connection served and closed.
    bool finished() const { return finished_.load(); }
    std::vector<rpc_request_t> requests() {
        std::lock_guard<std::mutex> guard(lock_);
        return requests_;
    }

private:
    TestListener listener_;
    std::mutex lock_;
    std::vector<rpc_request_t> requests_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace qv_test
