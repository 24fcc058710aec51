#pragma once
// The "UDPRecv" thread: reads the UDP socket as soon as it signals data and
// hands every datagram to the layer above (InterfaceSocketCallback::on_udp_recv).
#include "core/network/udp_thread_runner.h"

#include <cstddef>

namespace Core_Socket {

// Datagrams longer than this are dropped whole, never handed on cut short.
constexpr std::size_t udp_receive_buffer_size = 8192;

class UDPRecvThread {
public:
    UDPRecvThread() = default;
    UDPRecvThread(const UDPRecvThread&) = delete;
    UDPRecvThread& operator=(const UDPRecvThread&) = delete;

    // Starts the thread on the socket `fd` (non-blocking), which must stay
    // open until stop returns.
    void start(int fd);
    // When running: tells the thread to stop, waits for it to end and joins
    // it. A thread busy with a stream of datagrams stops after the current
    // one.
    void stop() { runner_.stop(); }
    bool is_running() const { return runner_.is_running(); }

private:
    void run(int fd);
    void read_datagrams(int fd, char* buffer);

    UDPThreadRunner runner_;
};

}  // namespace Core_Socket
