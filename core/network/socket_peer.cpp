/*
 * Joins one TCP connection to the layer above through the socket callback: incoming bytes go up as
 * far as its quota allows, and outgoing bytes are fetched from it, sent and confirmed. link_ ties
 * the two together; once it is 0, nothing more is reported and a send job still queued does
 * nothing. The pool holds the lasting reference, which close_with_error gives up, so a path that
 * may close the peer holds a reference of its own. The timers hold only a bare pointer.
 */
#include "core/network/socket_peer.h"

#include "core/common/random_source.h"
#include "core/network/socket_pool.h"
#include "core/network/socket_thread.h"
#include "platform/socket_notify.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace Core_Socket {
namespace {

// A peer copies the idle default when it is built, so a later change reaches only new peers; the
// connect limit is read at each connect.
std::atomic<std::uint32_t> g_default_idle_timeout{60};
std::atomic<std::uint32_t> g_connect_timeout_ms{10000};

constexpr const char* retry_timer_name = "SocketPeer::upload";
constexpr const char* idle_timer_name = "SocketPeer";
constexpr const char* connect_timer_name = "SocketPeer::connect";

// A dotted address as a network-order value (0 when it is none).
std::uint32_t ipv4_of(const std::string& dotted) {
    // inet_pton takes only a complete IPv4 address: a host name or IPv6 text gives 0, the same
    // value as 0.0.0.0.
    in_addr a{};
    return ::inet_pton(AF_INET, dotted.c_str(), &a) == 1 ? a.s_addr : 0;
}

}  // namespace

void set_default_idle_timeout(std::uint32_t seconds) { g_default_idle_timeout.store(seconds); }
std::uint32_t default_idle_timeout() { return g_default_idle_timeout.load(); }
void set_connect_timeout_ms(std::uint32_t milliseconds) { g_connect_timeout_ms.store(milliseconds); }
std::uint32_t connect_timeout_ms() { return g_connect_timeout_ms.load(); }

SocketPeer::SocketPeer(link_handle_t link)
    : link_(link),
      idle_timeout_(default_idle_timeout()),
      receive_retry_(socket_timer_queue()),
      send_retry_(socket_timer_queue()),
      idle_timer_(socket_timer_queue()) {}

SocketPeer::~SocketPeer() {
    // The callbacks hold a bare pointer to this peer, so none may stay armed past this point.
    cancel_socket_timer(receive_retry_);
    cancel_socket_timer(send_retry_);
    cancel_socket_timer(idle_timer_);
}

void SocketPeer::on_closed(int error) {
    const SocketPeerPtr keep = shared_from_this();
    SocketTCP::on_closed(error);
}

void SocketPeer::on_connected(int error) {
    const SocketPeerPtr keep = shared_from_this();
    SocketTCP::on_connected(error);
}

void SocketPeer::on_readable(int error) {
    const SocketPeerPtr keep = shared_from_this();
    SocketTCP::on_readable(error);
}

void SocketPeer::on_established() {
    InterfaceSocketCallback* callback = socket_callback();
    if (accepted_) {
        std::string peer_address;
        std::uint16_t peer_port = 0;
        std::string local_address;
        std::uint16_t local_port = 0;
        get_peer_name(peer_address, peer_port);
        get_sock_name(local_address, local_port);
        if (callback) callback->on_accept(id(), link_, peer_address, peer_port, local_port);
        if (link_ == 0) {
            // Refused by the layer above.
            const SocketPeerPtr keep = shared_from_this();
            // close_with_error would return at once with link 0, so the socket is closed and
            // unregistered by hand, without an on_close.
            close();
            established_ = false;
            if (SocketPool* pool = SocketPool::instance()) pool->remove_peer(this);
            return;
        }
    } else if (link_ != 0) {
        std::string local_address, peer_address;
        std::uint16_t local_port = 0, peer_port = 0;
        get_sock_name(local_address, local_port);
        get_peer_name(peer_address, peer_port);
        if (callback)
            callback->on_connect(id(), link_, ipv4_of(local_address), local_port, ipv4_of(peer_address), peer_port);
    }
    restart_idle_timer();
}

bool SocketPeer::take_accepted() {
    const SocketPeerPtr keep = shared_from_this();
    // No connect event is selected for an accepted socket, so this does the step that on_connected
    // does for an outgoing one.
    established_ = true;
    on_established();
    return link_ != 0;
}

void SocketPeer::get_recv_quota(std::uint32_t& bytes) {
    InterfaceSocketCallback* callback = socket_callback();
    if (link_ == 0 || !callback) {
        bytes = 0xFFFFFFFFu;  // read and dropped by on_data
        return;
    }
    bytes = 0;
    callback->get_recv_quota(id(), link_, bytes);
    if (bytes != 0) return;
    // No new read notification comes until the socket is read: this retry
    // is what resumes reading.
    SocketPeer* self = this;
    // The delay is 0 to 49 ms. on_readable then asks for the quota afresh, so a quota still at 0
    // arms the next retry.
    arm_socket_timer(receive_retry_, Core_Common::random_below(quota_retry_range_ms), retry_timer_name,
        [self] { self->on_readable(0); });
}

void SocketPeer::resume_reading() {
    // An armed retry is what shows that reading is held back by a quota of 0; otherwise there is
    // nothing to resume.
    if (link_ == 0 || !receive_retry_.is_armed()) return;
    cancel_socket_timer(receive_retry_);
    on_readable(0);
}

char* SocketPeer::receive_space(std::size_t& size) {
    InterfaceSocketCallback* callback = socket_callback();
    char* space = link_ != 0 && callback ? callback->get_recv_space(id(), link_, size) : nullptr;
    return space ? space : read_buffer();
}

void SocketPeer::receive_space_unused(char* space) {
    InterfaceSocketCallback* callback = socket_callback();
    // Only room lent by the callback is given back; the shared read buffer belongs to no link.
    if (space != read_buffer() && link_ != 0 && callback) callback->release_recv_space(id(), link_);
}

void SocketPeer::on_data(const char* data, std::uint32_t length) {
    InterfaceSocketCallback* callback = socket_callback();
    if (link_ == 0 || length == 0 || !callback) return;
    restart_idle_timer();
    callback->on_recv(id(), link_, data, length);
}

void SocketPeer::close_with_error(int error) {
    if (link_ == 0) return;
    const SocketPeerPtr keep = shared_from_this();
    // The report goes out while link_ still names the connection; once it is cleared, a later
    // close returns at the top. Error 0, as close_all passes it, becomes a code that means
    // success.
    if (InterfaceSocketCallback* callback = socket_callback())
        callback->on_close(id(), link_, boost::system::error_code(error, boost::system::system_category()));
    link_ = 0;  // whatever the callee did: the peer reports nothing more
    SocketTCP::close_with_error(error);
    cancel_socket_timer(receive_retry_);
    cancel_socket_timer(send_retry_);
    cancel_socket_timer(idle_timer_);
    if (SocketPool* pool = SocketPool::instance()) pool->remove_peer(this);
}

void SocketPeer::on_writable(int) {
    InterfaceSocketCallback* callback = socket_callback();
    if (link_ == 0 || !callback) return;
    const SocketPeerPtr keep = shared_from_this();
    std::uint32_t quota = 0;
    callback->get_send_quota(id(), link_, quota);
    if (quota == 0) {
        SocketPeer* self = this;
        arm_socket_timer(send_retry_, Core_Common::random_below(quota_retry_range_ms), retry_timer_name,
            [self] { self->on_writable(0); });
        return;
    }
    const char* data = nullptr;
    // length goes in as the quota and comes back as what the callee offers. With a quota of 4000
    // and 1500 bytes offered, n is 1500; if the socket takes 1000 of them, on_sent reports 1000
    // and another round is posted.
    std::uint32_t length = quota;
    callback->get_send_data(id(), link_, data, length);
    if (link_ == 0) return;
    if (length != 0) restart_idle_timer();
    const std::uint32_t n = std::min(quota, length);
    std::uint32_t sent = 0;
    if (n > 0 && data) {
        const int result = send(data, static_cast<int>(std::min<std::uint32_t>(n, 0x7FFFFFFF)), 0);
        const int send_error = errno;
        if (result > 0) {
            sent = std::min(n, static_cast<std::uint32_t>(result));
        } else if (result < 0 && !platform::is_would_block(send_error)) {
            // A failed send is a failed connection: closing reports it, where
            // counting 0 would leave the link waiting for a write
            // notification that a broken socket never brings.
            callback->on_sent(id(), link_, 0);
            close_with_error(send_error);
            return;
        }
    }
    callback->on_sent(id(), link_, sent);
    // The next round runs as a job of its own rather than in a loop, so other sockets get their
    // turn. When nothing was sent, the pump rests until a write notification or start_sending.
    if (sent > 0) post_send_job();
}

void SocketPeer::connect(const std::string& host, std::uint16_t port, bool proxy_allowed) {
    const SocketPeerPtr keep = shared_from_this();
    connect_job(host, port, proxy_allowed);
    // connect_job closes the peer itself when the connect cannot start, and link_ is then 0.
    if (link_ == 0 || !is_connecting()) return;
    // The idle timer watches the connect until the connection is up, when
    // the idle time-out takes over.
    SocketPeer* self = this;
    Core_Common::TimerQueue* queue = socket_timer_queue();
    if (!queue || !queue->on_owner_thread()) return;
    // A peer built before the socket thread started has no queue yet, so its unarmed handle is
    // moved to the current one.
    if (!idle_timer_.is_armed() && idle_timer_.queue() != queue) idle_timer_.set_queue(queue);
    idle_timer_.set_timer(connect_timeout_ms(), false, connect_timer_name, [self] {
        const SocketPeerPtr keep = self->shared_from_this();
        if (!self->is_established()) self->close_with_error(ETIMEDOUT);
    });
}

void SocketPeer::post_send_job() {
    // The job holds a shared reference, so the peer outlives it even if closed meanwhile;
    // start_sending then finds link_ at 0.
    const SocketPeerPtr self = shared_from_this();
    socket_post_job([self] { self->start_sending(); });
}

void SocketPeer::start_sending() {
    if (link_ == 0) return;
    on_writable(0);
}

void SocketPeer::half_close() {
    if (link_ == 0) return;
    const SocketPeerPtr keep = shared_from_this();
    // Only the sending side ends: reading goes on, and the other side gets a full idle time-out to
    // finish.
    if (established_ && handle() >= 0) shutdown(SHUT_WR);  // through the proxy layer when there is one
    restart_idle_timer();
}

void SocketPeer::set_idle_timeout(std::uint32_t seconds) {
    if (link_ == 0) return;
    idle_timeout_ = seconds;
    restart_idle_timer();
}

void SocketPeer::set_buffers(std::uint32_t send_size, std::uint32_t receive_size) {
    if (link_ == 0 || handle() < 0) return;
    // A size of 0 leaves the system's buffer as it is; larger sizes are cut to what an int holds,
    // since setsockopt reads one.
    if (send_size != 0) {
        const int size = static_cast<int>(std::min<std::uint32_t>(send_size, 0x7FFFFFFF));
        ::setsockopt(handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (receive_size != 0) {
        const int size = static_cast<int>(std::min<std::uint32_t>(receive_size, 0x7FFFFFFF));
        ::setsockopt(handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
}

void SocketPeer::restart_idle_timer() {
    if (link_ == 0) return;
    if (idle_timeout_ == 0) {
        cancel_socket_timer(idle_timer_);
        return;
    }
    SocketPeer* self = this;
    Core_Common::TimerQueue* queue = socket_timer_queue();
    if (!queue || !queue->on_owner_thread()) return;
    if (!idle_timer_.is_armed() && idle_timer_.queue() != queue) idle_timer_.set_queue(queue);
    // The timer runs once and each restart sets it anew, so it fires only after a full stretch
    // without a restart. Time-outs above 2000000 seconds, about 23 days, are cut to that.
    idle_timer_.set_timer_seconds(static_cast<std::int32_t>(std::min<std::uint32_t>(idle_timeout_, 2000000)), false,
                                  idle_timer_name, [self] {
                                      const SocketPeerPtr keep = self->shared_from_this();
                                      self->close_with_error(ETIMEDOUT);
                                  });
}

}  // namespace Core_Socket
