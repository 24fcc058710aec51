#pragma once
// A TCP listener of the socket thread: every connection it accepts becomes a
// registered peer that asks the layer above for a link.
#include "core/common/timer_queue.h"
#include "core/network/socket_tcp.h"

#include <atomic>
#include <cstdint>

namespace Core_Socket {

class SocketListenTCP : public SocketTCP {
public:
    static constexpr int backlog = 5;
    // Wait before accepting again after the process ran out of descriptors
    // or memory; the waiting connection stays queued meanwhile.
    static constexpr std::uint32_t accept_retry_ms = 500;

    SocketListenTCP() = default;
    ~SocketListenTCP() override;

    // Socket thread. Closes first when listening; port 0 then ends here with
    // success. Otherwise listens on port on all local addresses; false (errno
    // set, the listener closed) when that fails.
    bool open(std::uint16_t port);
    void close() override;
    void on_accepted(int error) override;

    // The port it listens on, 0 when closed; read by any thread.
    std::uint16_t port() const { return port_.load(); }

private:
    std::atomic<std::uint16_t> port_{0};
    Core_Common::timer_handle accept_retry_;
};

}  // namespace Core_Socket
