#pragma once
// One TCP connection of the wire layer. The protocol that owns it writes
// bytes into it and receives its events, always on the core's thread; the
// socket thread fills its receive buffer, drains its send buffer and asks it
// for quotas, and only ever buffers, counts, charges and posts.
//
// A link lives from its creation (wire_connect, or an accepted connection)
// until its closed event has run; the socket layer reports nothing for it
// after its close. Its three message senders keep events, deliveries and
// requests apart, and cancel whatever of them is still queued when the link
// is destroyed.
#include "core/common/message_sender.h"
#include "core/common/pool_allocate_fast.h"
#include "core/common/short_hold_mutex.h"
#include "core/network/interface_socket_callback.h"
#include "core/network/interface_wire_callback.h"
#include "core/network/wire_byte_queue.h"
#include "core/network/wire_identifiers.h"
#include "core/network/wire_limiter.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Core_Wire {

struct wire_group_t;
class WireGroupPool;
class WireLinkPool;

// Reading stops for a link holding more unconsumed input than this.
constexpr std::size_t max_buffered_input = 10485760;
// The most buffered bytes a peer link hands its protocol in one delivery:
// the work of one message of the core when the window's thread has fallen
// behind (64 blocks copied into the piece cache, and the pieces they
// finish). A quarter of it took more processor time per GiB in three
// runs of three on a loaded machine (more, smaller deliveries, each topping
// up requests) and did not make the busiest tick lighter there.
constexpr std::uint32_t delivery_part_bytes = 1048576;

class WireLinkLayer : public Core_Common::pool_allocate_fast<WireLinkLayer, 32, 4096> {
public:
    // An outgoing link, not yet queued.
    WireLinkLayer(void* owner, std::uint8_t protocol, std::uint8_t caller, std::string host, std::uint16_t port);
    ~WireLinkLayer();
    WireLinkLayer(const WireLinkLayer&) = delete;
    WireLinkLayer& operator=(const WireLinkLayer&) = delete;

    // The socket layer's handle of a link, and back.
    Core_Socket::link_handle_t handle() { return reinterpret_cast<Core_Socket::link_handle_t>(this); }
    static WireLinkLayer* from_handle(Core_Socket::link_handle_t handle) {
        return reinterpret_cast<WireLinkLayer*>(handle);
    }

    // Throws wire_owner_error unless owner is the link's owner.
    void check_owner(const void* owner) const;

    void* owner() const { return owner_; }
    std::uint8_t protocol() const { return protocol_; }
    std::uint8_t caller() const { return caller_; }
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // Addresses in network order, ports in host order; filled when the
    // connection is established (the socket thread writes them).
    std::uint32_t peer_ip() const;
    std::uint16_t peer_port() const;
    std::uint32_t local_ip() const;
    std::uint16_t local_port() const;
    bool is_incoming() const { return incoming_; }
    bool is_pending() const { return pending_; }
    bool is_connecting() const { return connecting_; }
    bool is_closing() const { return closing_; }
    bool is_close_after_send() const { return close_after_send_; }
    Core_Socket::socket_id_t socket_id() const;
    std::size_t received_size() const { return receive_buffer_.size(); }
    std::size_t send_size() const { return send_buffer_.size(); }
    // Core's thread (the only writer of the slots).
    wire_group_t* group_slot(int index) const { return group_slots_[index]; }

    wire_limiter_t& receive_limiter() { return receive_limiter_; }
    wire_limiter_t& send_limiter() { return send_limiter_; }

    // ---- Socket thread, through the socket layer's callback.
    // An incoming connection: a link when the counters take it (else none).
    static WireLinkLayer* accept(Core_Socket::socket_id_t socket, const std::string& peer_address,
                                 std::uint16_t peer_port, std::uint16_t local_port);
    void on_socket_close(Core_Socket::socket_id_t socket, Core_Socket::link_handle_t& link,
                         const boost::system::error_code& error);
    void on_socket_connect(Core_Socket::socket_id_t socket, std::uint32_t local_ip, std::uint16_t local_port,
                           std::uint32_t peer_ip, std::uint16_t peer_port);
    std::uint32_t get_recv_quota(Core_Socket::socket_id_t socket);
    void on_socket_recv(Core_Socket::socket_id_t socket, const char* data, std::uint32_t length);
    // Room at the end of the receive buffer for the socket to read into (up
    // to `size` bytes; `size` comes back as the room's); what was read there
    // arrives through on_socket_recv with the same pointer.
    char* get_recv_space(Core_Socket::socket_id_t socket, std::size_t& size);
    void release_recv_space(Core_Socket::socket_id_t socket);
    std::uint32_t get_send_quota(Core_Socket::socket_id_t socket);
    void get_send_data(Core_Socket::socket_id_t socket, const char*& data, std::uint32_t& length);
    void on_socket_sent(Core_Socket::socket_id_t socket, std::uint32_t length);

    // ---- Core's thread: the protocol-facing calls (owner already checked).
    // Clears the owner and closes at once; a pending link is destroyed here.
    void close_by_protocol();
    // Closes at once; the owner still receives on_close.
    void abort_by_protocol();
    void send(const char* data, std::uint32_t length, bool defer);
    void resume_receive();
    void disable_timeout();

private:
    friend class WireGroupPool;
    friend class WireLinkPool;

    // Scheduler steps (WireLinkPool).
    void set_pending() { pending_ = true; }
    // Pending -> connecting: the socket layer creates the socket and starts
    // connecting.
    void start_connect();

    // Events, deliveries and requests on the core's thread. The closed event
    // also finishes a pending link taken out of the pending FIFO; it ends
    // with the link's destruction.
    void connected_event();
    void closed_event(boost::system::error_code error);
    void drained_event();
    void deliver();
    void send_request();
    void request_sending();
    // Tells the socket to read again after the buffer went below its limit.
    void resume_reading();
    // Tries the adaptors on the buffered bytes of an unclaimed link.
    bool claim(const char* data, std::uint32_t length);
    // Leaves both groups and closes the socket (when the link has one).
    void close_socket(bool graceful);
    // Protocol callbacks, made only while the link has an owner and a
    // protocol with an installed adaptor.
    InterfaceWireCallback* adaptor() const;
    void tell_close(const boost::system::error_code& error);

    void check_socket(Core_Socket::socket_id_t socket) const;
    void charge_receive(std::uint32_t bytes);
    void charge_send(std::uint32_t bytes);

    void* owner_;
    std::uint8_t protocol_;
    std::uint8_t caller_;
    std::string host_;
    std::uint16_t port_;

    // Guards the socket id and the addresses. Held only while they are read
    // or set (and while a socket call is queued): the core's thread tries it
    // for a while before it sleeps.
    mutable Core_Common::ShortHoldMutex socket_lock_;
    Core_Socket::socket_id_t socket_ = 0;
    std::uint32_t peer_ip_ = 0;
    std::uint16_t peer_port_ = 0;
    std::uint32_t local_ip_ = 0;
    std::uint16_t local_port_ = 0;

    bool incoming_ = false;
    bool pending_ = false;
    bool connecting_ = false;
    bool closing_ = false;
    bool close_after_send_ = false;
    bool graceful_close_started_ = false;
    bool send_request_waiting_ = false;
    bool resume_waiting_ = false;

    WireByteQueue receive_buffer_;
    WireByteQueue send_buffer_;
    wire_limiter_t receive_limiter_;
    wire_limiter_t send_limiter_;
    wire_group_t* group_slots_[2] = {nullptr, nullptr};  // guarded by the group table's lock

    Core_Common::message_sender event_sender_;     // connected, closed, send buffer drained
    Core_Common::message_sender delivery_sender_;  // received bytes
    Core_Common::message_sender request_sender_;   // send requests, resumed deliveries
};

}  // namespace Core_Wire
