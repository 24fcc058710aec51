/*
 * Passes a socket's calls down a chain of layers and its notifications back up. A call goes
 * through below_ until the bottom layer, whose below_ is null, uses the system or the socket's own
 * handle functions; the result returns the same way. A notification passes call_event, a virtual
 * handler and pass_up in each layer until the socket gets it. State and pending error belong to
 * the single layer and gate both events and data calls. create comes first, then listen or
 * connect; data flows once the connect event has arrived.
 */
#include "core/network/async_socket_ex_layer.h"

#include "platform/host_lookup.h"
#include "platform/socket_notify.h"

#include <netinet/in.h>

#include <cerrno>

namespace Core_Socket {

// A newly attached layer is the bottom one, so nothing is below it. Just this side of the link is
// made: the caller must set below_ of the layer above.
void CAsyncSocketExLayer::attach(CAsyncSocketEx* socket, CAsyncSocketExLayer* above) {
    socket_ = socket;
    above_ = above;
    below_ = nullptr;
}

// State and pending error stay as they are; close() is what resets them.
void CAsyncSocketExLayer::detach() {
    socket_ = nullptr;
    above_ = nullptr;
    below_ = nullptr;
}

void CAsyncSocketExLayer::set_state(layer_state_enum state) {
    if (state == state_) return;
    const layer_state_enum old = state_;
    // Stored before the socket is told, so its handler already reads the new value through
    // state(). That handler runs inside this call and callers such as call_event go on using the
    // layer, so it must leave the layer alive and attached.
    state_ = state;
    // The connect calls return false with EWOULDBLOCK right after a state change. Without the
    // restore a handler could overwrite that errno, and the layer above would not move to
    // connecting.
    const int saved = errno;
    if (socket_) socket_->on_layer_event(this, layer_event_state_change, state, old, nullptr);
    errno = saved;
}

int CAsyncSocketExLayer::report(int code, long value, const char* text) {
    const int saved = errno;
    const int result = socket_ ? socket_->on_layer_event(this, layer_event_specific, code, value, text) : 0;
    errno = saved;
    return result;
}

void CAsyncSocketExLayer::call_event(long event, int error) {
    if (pending_error_ != 0) return;
    // Kept before the state is checked, so even a rejected event shuts the gate: a read with
    // ECONNRESET while connecting never reaches on_receive, but later events are ignored and
    // receive() fails with ECONNRESET.
    if (error != 0) pending_error_ = error;
    switch (event) {
    case platform::fd_read:
    // The base on_receive passes both kinds up as fd_read, so the socket's mask needs no bit for
    // the forced one.
    case fd_forced_read:
        if (state_ != layer_connected) return;
        if (error != 0) set_state(layer_aborted);
        on_receive(error);
        break;
    case platform::fd_write:
        if (state_ != layer_connected) return;
        if (error != 0) set_state(layer_aborted);
        on_send(error);
        break;
    case platform::fd_accept:
        // A listener goes on listening after an accepted connection.
        if (state_ != layer_listening) return;
        if (error != 0) set_state(layer_aborted);
        on_accept(error);
        break;
    case platform::fd_connect:
        if (state_ != layer_connecting) return;
        // Set before the handler runs, so that on_connect may already send and receive; usable()
        // refuses both while connecting.
        set_state(error != 0 ? layer_aborted : layer_connected);
        on_connect(error);
        break;
    case platform::fd_close:
        if (state_ != layer_connected) return;
        // After a close without error usable() still lets receive() through, so data that is left
        // can be read.
        set_state(error != 0 ? layer_aborted : layer_closed);
        on_close(error);
        break;
    default:
        break;
    }
    // The handler may have closed the socket and with it this layer: nothing
    // of this object is used after it.
}

void CAsyncSocketExLayer::pass_up(long event, int error) {
    if (above_) {
        above_->call_event(event, error);
        return;
    }
    // The mask counts here at the top; between layers events are passed on without regard to it.
    if (socket_ && (socket_->event_mask() & event)) socket_->notify(event, error);
}

void CAsyncSocketExLayer::on_accept(int error) { pass_up(platform::fd_accept, error); }
void CAsyncSocketExLayer::on_close(int error) { pass_up(platform::fd_close, error); }
void CAsyncSocketExLayer::on_connect(int error) { pass_up(platform::fd_connect, error); }
void CAsyncSocketExLayer::on_receive(int error) { pass_up(platform::fd_read, error); }
void CAsyncSocketExLayer::on_send(int error) { pass_up(platform::fd_write, error); }

void CAsyncSocketExLayer::post_event_up(long event, int error) {
    if (!socket_ || socket_->handle() < 0 || !socket_->helper()) return;
    // A successful connect leaves this layer's own state alone.
    if (event == platform::fd_connect && error != 0) {
        set_state(layer_aborted);
        if (pending_error_ == 0) pending_error_ = error;
    } else if (event == platform::fd_close) {
        set_state(error != 0 ? layer_aborted : layer_closed);
        if (error != 0 && pending_error_ == 0) pending_error_ = error;
    }
    // The event must fit in the low 16 bits: 0x8000 with error 104 (0x68) gives 0x688000.
    const layer_event_record_t record{above_, event | (static_cast<long>(error) << 16), socket_->serial()};
    socket_->helper()->post_layer_event(socket_->handle(), record);
}

bool CAsyncSocketExLayer::usable() {
    // Tested first so that the caller learns the cause: after a refused connect, ECONNREFUSED on
    // each call until close() clears it.
    if (pending_error_ != 0) {
        errno = pending_error_;
        return false;
    }
    if (!socket_ || state_ == layer_unconnected) {
        errno = ENOTSOCK;
        return false;
    }
    if (state_ == layer_created || state_ == layer_connecting || state_ == layer_listening) {
        errno = ENOTCONN;
        return false;
    }
    return true;
}

// Each layer on the way down checks its own state, so the highest unfit one sets errno and the
// system is not reached.
int CAsyncSocketExLayer::receive(void* buffer, int size, int flags) {
    if (!usable()) return -1;
    if (below_) return below_->receive(buffer, size, flags);
    return static_cast<int>(platform::socket_recv(socket_->handle(), buffer, static_cast<std::size_t>(size), flags));
}

int CAsyncSocketExLayer::send(const void* data, int length, int flags) {
    if (!usable()) return -1;
    if (below_) return below_->send(data, length, flags);
    return static_cast<int>(platform::socket_send(socket_->handle(), data, static_cast<std::size_t>(length), flags));
}

bool CAsyncSocketExLayer::shutdown(int how) {
    if (!usable()) return false;
    if (below_) return below_->shutdown(how);
    return ::shutdown(socket_->handle(), how) == 0;
}

bool CAsyncSocketExLayer::connect_host(const std::string& host, std::uint16_t port) {
    if (!socket_) {
        errno = ENOTSOCK;
        return false;
    }
    bool ok;
    if (below_) {
        ok = below_->connect_host(host, port);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // Numeric forms are taken as they stand; a name waits for its answer.
        if (!platform::lookup_host_now(host, a.sin_addr.s_addr)) {
            errno = EINVAL;
            return false;
        }
        ok = platform::socket_connect(socket_->handle(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    // Even an immediate success means connecting, because call_event drops fd_connect in any other
    // state. errno counts just after a failure.
    if (ok || errno == EWOULDBLOCK) set_state(layer_connecting);
    return ok;
}

bool CAsyncSocketExLayer::connect_address(const sockaddr* address, socklen_t length) {
    if (!socket_) {
        errno = ENOTSOCK;
        return false;
    }
    const bool ok = below_ ? below_->connect_address(address, length)
                           : platform::socket_connect(socket_->handle(), address, length) == 0;
    if (ok || errno == EWOULDBLOCK) set_state(layer_connecting);
    return ok;
}

bool CAsyncSocketExLayer::create(std::uint16_t port, int type, long events, const char* address) {
    if (!socket_) {
        errno = ENOTSOCK;
        return false;
    }
    // States turn to created from the bottom up.
    const bool ok = below_ ? below_->create(port, type, events, address)
                           : socket_->create_handle(port, type, events, address);
    if (ok) set_state(layer_created);
    return ok;
}

bool CAsyncSocketExLayer::listen(int backlog) {
    if (!socket_) {
        errno = ENOTSOCK;
        return false;
    }
    const bool ok = below_ ? below_->listen(backlog) : platform::socket_listen(socket_->handle(), backlog) == 0;
    if (ok) set_state(layer_listening);
    return ok;
}

// Does not ask usable(), which refuses a listening layer. No state changes: this layer goes on
// listening.
bool CAsyncSocketExLayer::accept(CAsyncSocketEx& into, sockaddr* address, socklen_t* length) {
    if (!socket_) {
        errno = ENOTSOCK;
        return false;
    }
    if (below_) return below_->accept(into, address, length);
    return socket_->accept_handle(into, address, length);
}

bool CAsyncSocketExLayer::get_peer_name(sockaddr* address, socklen_t* length) {
    if (!socket_) {
        errno = ENOTSOCK;
        return false;
    }
    if (below_) return below_->get_peer_name(address, length);
    return ::getpeername(socket_->handle(), address, length) == 0;
}

// Resets the layers from here down and leaves the handle to the socket. Clearing the pending error
// opens the gate again for a new create().
void CAsyncSocketExLayer::close() {
    set_state(layer_unconnected);
    pending_error_ = 0;
    if (below_) below_->close();
}

}  // namespace Core_Socket
