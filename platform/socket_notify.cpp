/*
 * Turns epoll readiness into posted window messages, each held back after posting until the
 * program makes the call that re-enables it. A table per thread keeps a record per descriptor;
 * wrappers such as socket_recv() set the arming flags there and call update(), which works out the
 * epoll events wanted and registers them one-shot. A report reaches on_ready(), which finds the
 * record by key, posts what is selected and calls update() again. A socket with a record must be
 * closed through socket_close(), or the record would outlive the descriptor and be taken for the
 * next socket with that number.
 */
#include "platform/socket_notify.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <unordered_map>

namespace platform {
namespace {

// created is a stream socket neither connected nor listening. closed follows a failed connect or
// the end of a connection and is not watched; only a new connect or listen leaves it.
enum class socket_state_enum { created, connecting, connected, listening, closed, datagram };

struct record_t {
    int fd = -1;
    std::uint64_t key = 0;  // never reused; tags the notifications of this record
    window_id window = 0;
    std::uint32_t message = 0;
    long mask = 0;
    socket_state_enum state = socket_state_enum::created;
    // An armed flag lets the next matching readiness be posted; on_ready() clears it with the
    // post, and the matching wrapper sets it again.
    bool read_armed = true;
    bool write_armed = false;
    bool accept_armed = true;
    bool close_posted = false;
    // A hang-up or unread data that nobody is asked to take: level-triggered
    // epoll would report it again whenever it is armed, so the socket is not
    // armed until a call on it re-arms something.
    bool suspended = false;
    // In the epoll set, and the events it is armed for: every registration
    // is one-shot, so a reported descriptor stays in the set disarmed
    // (interest 0) until update() arms it again, one epoll_ctl per
    // notification instead of one to disarm it and one to arm it again.
    bool registered = false;
    std::uint32_t interest = 0;
};

// Shared by all threads, so keys differ between their tables too.
std::atomic<std::uint64_t> g_next_key{1};

// Saves errno across the bookkeeping that follows a system call.
class errno_keeper {
public:
    errno_keeper() : saved_(errno) {}
    ~errno_keeper() { errno = saved_; }

private:
    int saved_;
};

// Reading SO_ERROR also clears it, so the value must be used from this one call. If getsockopt
// itself fails, its errno stands in for the socket's error.
int pending_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// Asks the kernel, because a socket may have been connected or set listening before it got a
// record. The type is tested first: a connected datagram socket has a peer as well and would
// otherwise pass for a connected stream.
socket_state_enum observed_state(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &len) == 0 && value == SOCK_DGRAM)
        return socket_state_enum::datagram;
    len = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) == 0 && value)
        return socket_state_enum::listening;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) return socket_state_enum::connected;
    return socket_state_enum::created;
}

// The wrappers look records up by descriptor, epoll reports by key. A late report for an erased
// record therefore finds nothing, even when its descriptor number is in use again. Both maps gain
// and lose their entries together, in get() and erase().
class socket_table final : public detail::readiness_sink {
public:
    record_t* find(int fd) {
        auto it = by_fd_.find(fd);
        return it == by_fd_.end() ? nullptr : &it->second;
    }

    // The reference stays valid while other sockets are added, since unordered_map does not move
    // its elements; only erase() of this descriptor ends it.
    record_t& get(int fd) {
        if (record_t* r = find(fd)) return *r;
        record_t& r = by_fd_[fd];
        r.fd = fd;
        r.key = g_next_key.fetch_add(1);
        r.state = observed_state(fd);
        by_key_[r.key] = fd;
        return r;
    }

    void erase(int fd) {
        record_t* r = find(fd);
        if (!r) return;
        if (r->registered) ::epoll_ctl(detail::current_epoll(), EPOLL_CTL_DEL, fd, nullptr);
        detail::purge_tagged(r->key);
        by_key_.erase(r->key);
        by_fd_.erase(fd);
    }

    // Brings the epoll registration in line with the record; call it after changing any field that
    // the switch reads. A connected socket with fd_read selected but read_armed false, and no
    // write wanted, ends with want 0 and is not watched until socket_recv() arms it.
    void update(record_t& r) {
        std::uint32_t want = 0;
        if (!r.suspended && r.window != 0) {
            switch (r.state) {
            case socket_state_enum::listening:
                if ((r.mask & fd_accept) && r.accept_armed) want = EPOLLIN;
                break;
            case socket_state_enum::connecting:
                want = EPOLLOUT;
                break;
            case socket_state_enum::connected:
                // With only fd_close selected, input is watched to catch the hang-up. With fd_read
                // selected too, the hang-up waits for read_armed, so that fd_close does not
                // overtake data the program has yet to read.
                if (((r.mask & fd_read) && r.read_armed) ||
                    ((r.mask & fd_close) && !(r.mask & fd_read) && !r.close_posted))
                    want |= EPOLLIN | EPOLLRDHUP;
                if ((r.mask & fd_write) && r.write_armed) want |= EPOLLOUT;
                break;
            case socket_state_enum::datagram:
                if ((r.mask & fd_read) && r.read_armed) want |= EPOLLIN;
                if ((r.mask & fd_write) && r.write_armed) want |= EPOLLOUT;
                break;
            case socket_state_enum::created:
            case socket_state_enum::closed:
                // An unconnected TCP socket reports EPOLLHUP even with an
                // empty mask: never watch it.
                break;
            }
        }
        const int epoll_fd = detail::current_epoll();
        // An armed registration has to be removed rather than set to no events, because epoll
        // reports EPOLLERR and EPOLLHUP even when they are not asked for.
        if (want == 0) {
            // A disarmed registration reports nothing: it stays until wanted.
            if (r.registered && r.interest != 0) {
                ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, r.fd, nullptr);
                r.registered = false;
            }
            r.interest = 0;
            return;
        }
        if (r.registered && want == r.interest) return;
        epoll_event ev{};
        ev.events = want | EPOLLONESHOT;
        ev.data.u64 = r.key;
        // MOD arms a spent one-shot registration again. After a failure the record keeps its
        // former values.
        if (::epoll_ctl(epoll_fd, r.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r.fd, &ev) == 0) {
            r.registered = true;
            r.interest = want;
        }
    }

    void on_ready(std::uint64_t key, std::uint32_t events) override {
        auto it = by_key_.find(key);
        if (it == by_key_.end()) return;
        record_t& r = by_fd_[it->second];
        r.interest = 0;  // one-shot: disarmed by the report
        bool posted = false;
        switch (r.state) {
        case socket_state_enum::listening:
            if ((events & EPOLLIN) && r.accept_armed) {
                r.accept_armed = false;
                posted = post(r, fd_accept, 0);
            }
            break;
        case socket_state_enum::connecting: {
            if (!(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) break;
            const int err = pending_error(r.fd);
            posted = post(r, fd_connect, err);
            if (err != 0) {
                r.state = socket_state_enum::closed;
                break;
            }
            r.state = socket_state_enum::connected;
            r.read_armed = true;
            // The fd_write posted next is the one notice that the new connection is writable, so
            // EPOLLOUT is not watched again until socket_send() would block.
            r.write_armed = false;
            post(r, fd_write, 0);
            break;
        }
        case socket_state_enum::connected:
            posted = on_connected_ready(r, events);
            break;
        case socket_state_enum::datagram:
            if ((events & EPOLLIN) && r.read_armed) {
                r.read_armed = false;
                posted = post(r, fd_read, 0);
            }
            if ((events & EPOLLOUT) && r.write_armed) {
                r.write_armed = false;
                // post() stands left of || so that it runs even when fd_read was posted just
                // before.
                posted = post(r, fd_write, 0) || posted;
            }
            break;
        case socket_state_enum::created:
        case socket_state_enum::closed:
            break;
        }
        // Nothing was posted, so no call by the program is due that would clear the condition;
        // arming again would bring the same report at once, in a loop.
        if (!posted && r.state != socket_state_enum::closed && (events & (EPOLLERR | EPOLLHUP)))
            r.suspended = true;
        update(r);
    }

    // A socket whose one-shot report is spent is still in the epoll set but has interest 0, and is
    // not counted.
    std::size_t watched() const {
        std::size_t n = 0;
        for (const auto& [fd, r] : by_fd_) n += r.registered && r.interest != 0 ? 1 : 0;
        return n;
    }

private:
    // True when something was posted (selected events only).
    bool post(record_t& r, long event, int err) {
        if (!(r.mask & event)) return false;
        // The event fills the low word and the error the next: fd_connect (16) with error 111
        // gives 16 + 111 * 65536 = 7274512.
        const std::intptr_t lparam = static_cast<std::intptr_t>(event) | (static_cast<std::intptr_t>(err) << 16);
        return detail::post_tagged(r.window, r.message, static_cast<std::uintptr_t>(r.fd), lparam, r.key);
    }

    // The state becomes closed even when fd_close is not selected, which ends the watching;
    // close_posted keeps a second fd_close from being posted.
    void close_with(record_t& r, int err, bool& posted) {
        if (!r.close_posted) posted = post(r, fd_close, err) || posted;
        r.close_posted = true;
        r.state = socket_state_enum::closed;
    }

    // Handles a pending error first, since a reset ends the connection whatever else is reported,
    // then writability, then input and hang-up. If the peer sends 5 bytes and closes, the first
    // report finds 5 waiting and posts fd_read; once they are read, the next finds 0, the peek
    // returns 0 and fd_close is posted.
    bool on_connected_ready(record_t& r, std::uint32_t events) {
        bool posted = false;
        if (events & EPOLLERR) {
            const int err = pending_error(r.fd);
            if (err != 0) {
                close_with(r, err, posted);
                return posted;
            }
        }
        if ((events & EPOLLOUT) && r.write_armed) {
            r.write_armed = false;
            posted = post(r, fd_write, 0) || posted;
        }
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
            // Readable without a hang-up means bytes wait; only a hang-up
            // needs a look at whether unread bytes are left before the close.
            int waiting = 1;
            if ((events & (EPOLLRDHUP | EPOLLHUP)) && ::ioctl(r.fd, FIONREAD, &waiting) != 0) waiting = 0;
            if (waiting == 0) {
                char c;
                // The peek tells an orderly end (0) from an error, and leaves in place a byte that
                // arrived after the count was taken; in that case the fd_read path below goes on.
                const ssize_t n = ::recv(r.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n == 0) {
                    close_with(r, 0, posted);
                    return posted;
                }
                if (n < 0) {
                    if (!is_would_block(errno)) close_with(r, errno, posted);
                    return posted;
                }
            }
            if ((r.mask & fd_read) && r.read_armed) {
                r.read_armed = false;
                posted = post(r, fd_read, 0) || posted;
            } else if (!posted) {
                // Unread data that no one will be told of (only fd_close is
                // selected): stop watching until the socket is read.
                r.suspended = true;
            }
        }
        return posted;
    }

    std::unordered_map<int, record_t> by_fd_;
    std::unordered_map<std::uint64_t, int> by_key_;
};

// The calling thread's table, created with its first use; null without a
// message queue.
socket_table* table() {
    // The cast requires that socket_table is the only kind of sink installed on the thread.
    if (auto* sink = detail::current_sink()) return static_cast<socket_table*>(sink);
    if (!has_message_queue()) return nullptr;
    detail::install_sink(std::make_unique<socket_table>());
    return static_cast<socket_table*>(detail::current_sink());
}

// Never creates a table, so receiving, sending, accepting or closing on a thread that has none
// remains a plain system call.
socket_table* existing_table() { return static_cast<socket_table*>(detail::current_sink()); }

}  // namespace

bool async_select(int fd, window_id window, std::uint32_t message, long events) {
    socket_table* t = table();
    if (!t) {
        errno = ENOTSUP;
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    record_t& r = t->get(fd);
    // Window 0 makes update() want nothing, which is how an event mask of 0 cancels. The record
    // itself stays until socket_close().
    r.window = events != 0 ? window : 0;
    r.message = message;
    r.mask = events;
    r.suspended = false;
    r.read_armed = true;
    r.accept_armed = true;
    // The socket may have been connected or set listening by a direct system call since the record
    // was made.
    if (r.state == socket_state_enum::created) r.state = observed_state(fd);
    if (r.state == socket_state_enum::connected || r.state == socket_state_enum::datagram) r.write_armed = true;
    t->update(r);
    return true;
}

ssize_t socket_recv(int fd, void* buffer, std::size_t size, int flags) {
    const ssize_t n = ::recv(fd, buffer, size, flags);
    errno_keeper keep;
    if (socket_table* t = existing_table()) {
        if (record_t* r = t->find(fd)) {
            // Armed after a partial read too: if 4 of 10 waiting bytes are taken, the other 6
            // bring a new fd_read.
            r->read_armed = true;
            r->suspended = false;
            t->update(*r);
        }
    }
    return n;
}

ssize_t socket_send(int fd, const void* data, std::size_t size, int flags) {
    const ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
    // A short count does not arm fd_write: when 1000 of 4000 bytes are taken, the caller must go
    // on sending until the call would block, or no notice comes.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        errno_keeper keep;
        if (socket_table* t = existing_table()) {
            if (record_t* r = t->find(fd)) {
                r->write_armed = true;
                r->suspended = false;
                t->update(*r);
            }
        }
    }
    return n;
}

bool is_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool is_out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int socket_accept(int fd, sockaddr* address, socklen_t* length) {
    // The accepted socket has no record yet and is not made non-blocking here; async_select() does
    // both.
    const int s = ::accept4(fd, address, length, SOCK_CLOEXEC);
    // The connection stays queued when descriptors or memory run out:
    // re-armed, the listener would be told of it again at once, forever.
    if (s < 0 && is_out_of_resources(errno)) return s;
    errno_keeper keep;
    if (socket_table* t = existing_table()) {
        if (record_t* r = t->find(fd)) {
            r->accept_armed = true;
            r->suspended = false;
            t->update(*r);
        }
    }
    return s;
}

int socket_connect(int fd, const sockaddr* address, socklen_t length) {
    int result = ::connect(fd, address, length);
    if (result != 0 && errno != EINPROGRESS) return result;
    // Translated before errno_keeper saves it, so the caller sees EWOULDBLOCK and not EINPROGRESS.
    if (result != 0) errno = EWOULDBLOCK;
    errno_keeper keep;
    if (socket_table* t = table()) {
        // The record is made even if the socket was never selected: its connecting state lasts
        // until a later async_select(), which then still brings fd_connect.
        record_t& r = t->get(fd);
        // Completion (even an immediate one) is reported as fd_connect.
        r.state = socket_state_enum::connecting;
        r.close_posted = false;
        r.suspended = false;
        t->update(r);
    }
    return result;
}

int socket_listen(int fd, int backlog) {
    const int result = ::listen(fd, backlog);
    if (result != 0) return result;
    if (socket_table* t = table()) {
        record_t& r = t->get(fd);
        r.state = socket_state_enum::listening;
        r.accept_armed = true;
        r.suspended = false;
        t->update(r);
    }
    return result;
}

int socket_close(int fd) {
    // Must precede ::close: the descriptor has to be open for its removal from epoll, and once
    // closed its number can be handed out again.
    if (socket_table* t = existing_table()) t->erase(fd);
    return ::close(fd);
}

std::size_t watched_socket_count() {
    socket_table* t = existing_table();
    return t ? t->watched() : 0;
}

}  // namespace platform
