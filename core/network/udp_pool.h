#pragma once
// The meeting point of the protocols that share the process's UDP socket
// (UDP tracker client, P2SP UDP sources, IP helper probe) and the two UDP
// threads of the socket layer (core/network/socket_listen_udp.h).
//
// Outgoing datagrams wait in the send queue until the send thread takes them
// one by one. A received datagram is offered first, on the receive thread, to
// the adaptors' immediate slot in registration order; when none takes it, it
// waits in the receive queue for a drain on the core's thread, which offers it
// to the adaptors' queued slot in the same order and drops it when none takes
// it.
//
// Both queues are bounded: when one is full, its oldest datagram is dropped to
// make room, as a full socket buffer would lose datagrams. So a socket that
// stays closed, a flood of incoming datagrams or a core thread that falls
// behind cannot make them grow without end, and what waits stays the newest.
#include "core/common/message_sender.h"
#include "core/common/singleton.h"
#include "core/network/interface_udp_callback.h"
#include "core/network/udp_package.h"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace Core_Wire {

class UDPPool : public Core_Common::Singleton<UDPPool>, private boost::noncopyable {
public:
    // At the send thread's pace of one datagram per 10 ms, ten seconds of
    // sending.
    static constexpr std::size_t max_send_queue = 1000;
    // At most 32 MiB of datagrams of the receive buffer's size.
    static constexpr std::size_t max_recv_queue = 4096;
    // A drain hands the core's thread back after this much work.
    static constexpr std::int64_t drain_slice_ms = 100;

    UDPPool() = default;
    // A drain still queued is cancelled; waiting datagrams are released.
    ~UDPPool();

    // Appends an adaptor (not owned); any thread, though the program registers
    // its adaptors at start-up, before datagrams flow.
    void add_callback(InterfaceUDPCallback* callback);

    // Any thread: appends a datagram to the send queue.
    void queue_send(Core_Socket::udp_package_ptr package);
    // The send thread: the front of the send queue, or empty.
    Core_Socket::udp_package_ptr take_send();

    // The receive thread: offers the datagram to the immediate slots and
    // queues it for the core's thread when none takes it.
    void on_received(Core_Socket::udp_package_ptr package);

    // Core's thread: a drain queued but not yet run never runs; the datagrams
    // stay queued.
    void cancel_delivery();

    std::size_t send_size() const;
    std::size_t recv_size() const;

private:
    using callback_list_t = std::vector<InterfaceUDPCallback*>;

    struct queue_t {
        mutable std::mutex lock;
        std::deque<Core_Socket::udp_package_ptr> items;
    };

    std::shared_ptr<const callback_list_t> callbacks() const;
    // Core's thread.
    void drain();
    void post_drain();

    mutable std::mutex callbacks_lock_;
    // Replaced whole on registration, so a thread offering a datagram keeps
    // the list it started with.
    std::shared_ptr<const callback_list_t> callbacks_ = std::make_shared<const callback_list_t>();

    queue_t send_;
    queue_t recv_;
    // Under recv_.lock: a drain is queued or running and will look at the
    // receive queue again before it ends.
    bool drain_posted_ = false;
    Core_Common::message_sender sender_;
};

// Appends an adaptor to the pool's list (nothing without a pool).
void register_udp_callback(InterfaceUDPCallback* callback);

// Any thread: queues the datagram for the send thread and wakes it. Dropped
// when the socket layer's functions are not installed or there is no pool.
void wire_udp_send(Core_Socket::udp_package_ptr package);

}  // namespace Core_Wire
