#pragma once
// A layer in a socket's chain between the socket and the system. Calls of the
// socket (create, connect, receive, send, ...) enter the chain at its top and
// each layer hands them to the one below; the bottom layer makes the system
// call on the socket's handle. Notifications enter at the bottom, pass each
// layer's event gate and travel up to the socket's own notifications.
//
// This base layer passes everything through unchanged; a layer that works on
// the stream (a proxy handshake) overrides what it needs. Layers live on the
// socket's thread. Errors are errno values, as for the socket.
#include "core/network/async_socket_ex.h"

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace Core_Socket {

enum layer_state_enum : int {
    layer_unconnected = 0,
    layer_created = 1,
    layer_connecting = 2,
    layer_listening = 3,
    layer_connected = 4,
    layer_closed = 5,
    layer_aborted = 6,
};

// The kinds of CAsyncSocketEx::on_layer_event: a state change (code = new
// state, value = old state) or a report of the layer's own (code and value
// as the layer defines them).
enum layer_event_kind_enum : int {
    layer_event_state_change = 0,
    layer_event_specific = 1,
};

class CAsyncSocketExLayer {
public:
    CAsyncSocketExLayer() = default;
    virtual ~CAsyncSocketExLayer() = default;
    CAsyncSocketExLayer(const CAsyncSocketExLayer&) = delete;
    CAsyncSocketExLayer& operator=(const CAsyncSocketExLayer&) = delete;

    // Notifications that passed the gate; the base hands each to the layer
    // above, or at the top to the socket when its mask selects the event.
    virtual void on_accept(int error);
    virtual void on_close(int error);
    virtual void on_connect(int error);
    virtual void on_receive(int error);
    virtual void on_send(int error);

    // Calls from above; the base hands each to the layer below, the bottom
    // layer to the system.
    virtual bool accept(CAsyncSocketEx& into, sockaddr* address, socklen_t* length);
    virtual void close();
    // At the bottom: false with EWOULDBLOCK while the connect goes on.
    virtual bool connect_address(const sockaddr* address, socklen_t length);
    // At the bottom a dotted address connects at once and a name is looked up
    // first, waiting for the answer (none: EINVAL).
    virtual bool connect_host(const std::string& host, std::uint16_t port);
    virtual bool create(std::uint16_t port, int type, long events, const char* address);
    virtual bool get_peer_name(sockaddr* address, socklen_t* length);
    virtual bool listen(int backlog);
    // A pending error fails with it, an unconnected layer with ENOTSOCK, a
    // created, connecting or listening one with ENOTCONN.
    virtual int receive(void* buffer, int size, int flags);
    virtual int send(const void* data, int length, int flags);
    virtual bool shutdown(int how);

    // The event gate, for a notification from below: a layer that has seen an
    // error ignores every further event; otherwise the event's error is kept
    // and the event reaches its handler only in the state it belongs to
    // (read, write and close when connected, connect when connecting, accept
    // when listening).
    void call_event(long event, int error);

    layer_state_enum state() const { return state_; }
    int pending_error() const { return pending_error_; }
    CAsyncSocketEx* socket() const { return socket_; }
    CAsyncSocketExLayer* layer_above() const { return above_; }
    CAsyncSocketExLayer* layer_below() const { return below_; }

protected:
    // Hands an event to the layer above (or the socket) through the socket's
    // helper window rather than by a call, so that the receiver never runs
    // inside this layer. A connect with an error or a close also sets this
    // layer's state (and its pending error for an error).
    void post_event_up(long event, int error);
    // Tells the socket of every change.
    void set_state(layer_state_enum state);
    // A report of this layer's own to the socket (layer_event_specific).
    int report(int code, long value, const char* text);

private:
    friend class CAsyncSocketEx;

    void attach(CAsyncSocketEx* socket, CAsyncSocketExLayer* above);
    void detach();
    // Passes a notification up: through the gate of the layer above, or to
    // the socket when its mask selects the event.
    void pass_up(long event, int error);
    // Fails a call as the state requires; true when the call may go on.
    bool usable();

    CAsyncSocketEx* socket_ = nullptr;
    layer_state_enum state_ = layer_unconnected;
    int pending_error_ = 0;
    CAsyncSocketExLayer* below_ = nullptr;  // null: the system
    CAsyncSocketExLayer* above_ = nullptr;  // null: the socket itself
};

}  // namespace Core_Socket
