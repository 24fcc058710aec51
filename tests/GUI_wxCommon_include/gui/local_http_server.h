/*
 * One thread accepts connections and starts a further thread for each, which reads a request head,
 * records it, waits while its path is held, sends one response and closes the socket. Meanwhile
 * the test thread adds pages and holds, releases or counts paths; one mutex guards the shared
 * containers and a condition variable wakes the held answers. A path has to be held before its
 * request arrives for the wait to take effect. Destruction first ends the waits and blocking
 * socket calls, then joins the threads.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the browser tests: fixed pages by
// path, a record of every request head, and pages whose answer waits until
// the test lets it go.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

// How long the browser tests wait for a page of this server to load: long
// enough for a loaded machine, never reached when the page loads.
inline constexpr int load_limit_ms = 30000;

class local_http_server {
public:
    local_http_server() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed struct leaves sin_port at 0, so bind picks a free port; getsockname below
        // reads back which one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error("local_http_server: cannot listen on 127.0.0.1");
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, when the port is known and, this being the constructor body, the mutex and
        // containers declared after acceptor_ already exist.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~local_http_server() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            held_.clear();
            // Makes a recv blocked on an idle client return; without it the joins below could
            // hang.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        released_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        // The acceptor goes first because it appends to connections_; once it has ended, the
        // vector can be walked without the lock. Holding the lock here would deadlock, as
        // connection threads take it to finish.
        acceptor_.join();
        for (std::thread& t : connections_) t.join();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    void add_page(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
        std::lock_guard<std::mutex> lock(mutex_);
        pages_[path] = {body, extra_headers};
    }
    // Answers for the path wait until release().
    void hold(const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.insert(path);
    }
    void release(const std::string& path) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held_.erase(path);
        }
        released_.notify_all();
    }

    // Request heads (request line and header lines) in arrival order.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int count(const std::string& path) const {
        int n = 0;
        // The space after the path keeps "/a" from also counting "/ab"; position 0 ties the match
        // to the start of the head.
        for (const std::string& head : requests()) n += head.rfind("GET " + path + " ", 0) == 0 ? 1 : 0;
        return n;
    }

private:
    struct page_t {
        std::string body;
        // Placed unchanged right before Content-Length, so each header line in it must end with
        // \r\n.
        std::string extra_headers;
    };

    void accept_loop() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            // Tested under the same lock as the insertion below, so a new socket is either in
            // open_ when the destructor shuts those down, or is closed here.
            if (stopping_) {
                ::close(fd);
                return;
            }
            open_.insert(fd);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (head.find("\r\n\r\n") != std::string::npos) answer(fd, head.substr(0, head.find("\r\n\r\n")));
        std::lock_guard<std::mutex> lock(mutex_);
        // Erased and closed under one lock, so the destructor cannot shut down a descriptor number
        // that has since been reused.
        open_.erase(fd);
        ::close(fd);
    }

    void answer(int fd, const std::string& head) {
        // For "GET /a HTTP/1.1" the first space is at 3, so the path starts at 4 and runs to the
        // space at 6: "/a". A query string stays part of it.
        const std::size_t path_start = head.find(' ') + 1;
        const std::string path = head.substr(path_start, head.find(' ', path_start) - path_start);
        std::unique_lock<std::mutex> lock(mutex_);
        // Recorded before the wait, so count() shows a held request as soon as it has arrived. The
        // page is looked up after the wait, so one added during the hold is served.
        requests_.push_back(head);
        released_.wait(lock, [&] { return stopping_ || held_.count(path) == 0; });
        auto found = pages_.find(path);
        const bool known = found != pages_.end();
        const std::string body = known ? found->second.body : "<html><body>not here</body></html>";
        const std::string response = std::string(known ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                                     "Content-Type: text/html; charset=utf-8\r\n" +
                                     (known ? found->second.extra_headers : std::string()) +
                                     "Content-Length: " + std::to_string(body.size()) +
                                     "\r\nConnection: close\r\n\r\n" + body;
        // The response is a complete copy by now, so a slow client does not keep the other threads
        // from the mutex.
        lock.unlock();
        std::size_t sent = 0;
        while (sent < response.size()) {
            const ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool stopping_ = false;
    std::map<std::string, page_t> pages_;
    std::set<std::string> held_;
    std::set<int> open_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
};

// A port on 127.0.0.1 that nothing listens on: bound once to learn a free
// number, then closed, so a connection to it is refused.
inline std::uint16_t refused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

}  // namespace qv_test
