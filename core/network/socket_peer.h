#pragma once
// One TCP connection of the layer above (its link): reads and sends as much
// as that layer's quotas allow, retrying after a random delay below one
// second when a quota is 0, and closes after an idle time-out.
#include "core/common/pool_allocate_fast.h"
#include "core/common/timer_queue.h"
#include "core/network/interface_socket_callback.h"
#include "core/network/socket_tcp.h"

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

namespace Core_Socket {

// The idle time-out new peers start with, in seconds (60 unless set).
void set_default_idle_timeout(std::uint32_t seconds);
std::uint32_t default_idle_timeout();
// How long an outgoing connect may wait for its answer, in milliseconds
// (10 s unless set). An address that never answers (its packets vanish)
// would otherwise hold its half-open slot until the system gives up on it,
// two minutes later, while the addresses behind it wait.
void set_connect_timeout_ms(std::uint32_t milliseconds);
std::uint32_t connect_timeout_ms();

// Longest random delay before a read or send is tried again after a quota of
// 0, exclusive.
// Short, so that a rate limit's quota is taken up as soon as it returns
// instead of leaving gaps in the flow; reading held back by a full buffer is
// resumed at once by tcp_resume_reading.
constexpr std::uint32_t quota_retry_range_ms = 50;

class SocketPeer : public SocketTCP,
                   public Core_Common::pool_allocate_fast<SocketPeer, 32, 4096>,
                   public boost::enable_shared_from_this<SocketPeer> {
public:
    explicit SocketPeer(link_handle_t link);
    ~SocketPeer() override;

    // The id the layer above knows this peer by.
    socket_id_t id() const { return reinterpret_cast<socket_id_t>(this); }
    link_handle_t link() const { return link_; }
    std::uint32_t idle_timeout() const { return idle_timeout_; }

    // The send pump.
    void on_writable(int error) override;
    // Every notification keeps the peer alive until it returns, so that a
    // close inside it (which drops the pool's reference) cannot free it early.
    void on_closed(int error) override;
    void on_connected(int error) override;
    void on_readable(int error) override;

    void on_established() override;
    void get_recv_quota(std::uint32_t& bytes) override;
    void on_data(const char* data, std::uint32_t length) override;
    char* receive_space(std::size_t& size) override;
    void receive_space_unused(char* space) override;
    void close_with_error(int error) override;

    // Work the layer above queues (see InterfaceSocketFunc); each does nothing
    // once the peer has no link.
    // Starts the outgoing connect, closed with ETIMEDOUT when no answer
    // comes within connect_timeout_ms().
    void connect(const std::string& host, std::uint16_t port, bool proxy_allowed);
    void start_sending();
    // Reading waits for its quota retry: read now (socket thread).
    void resume_reading();
    void half_close();
    void set_idle_timeout(std::uint32_t seconds);
    void set_buffers(std::uint32_t send_size, std::uint32_t receive_size);

    // Marks an accepted connection established and asks the layer above for
    // a link; false when it was refused (the peer is then closed and gone).
    bool take_accepted();

private:
    void restart_idle_timer();
    void post_send_job();

    link_handle_t link_;
    std::uint32_t idle_timeout_;
    Core_Common::timer_handle receive_retry_;
    Core_Common::timer_handle send_retry_;
    Core_Common::timer_handle idle_timer_;
};

using SocketPeerPtr = boost::shared_ptr<SocketPeer>;

}  // namespace Core_Socket
