#pragma once
// The process's one UDP socket, bound to the listening port on all local
// addresses and served by its own two threads: "UDPRecv" hands what arrives
// to the layer above, "UDPSend" sends what that layer queued. The socket
// thread only opens and closes it.
#include <atomic>
#include <cstdint>

namespace Core_Socket {

class UDPRecvThread;
class UDPSendThread;

class SocketListenUDP {
public:
    // The threads are not owned; they must outlive this object.
    SocketListenUDP(UDPRecvThread& receiver, UDPSendThread& sender);
    // Closes the socket.
    virtual ~SocketListenUDP();
    SocketListenUDP(const SocketListenUDP&) = delete;
    SocketListenUDP& operator=(const SocketListenUDP&) = delete;

    // Closes first when open; port 0 ends there (true). Otherwise creates the
    // socket bound to the port and starts the send thread, then the receive
    // thread; false (no thread started) when it cannot be created or bound.
    bool open(std::uint16_t port);
    // Stops the receive thread, then the send thread, then closes the socket.
    void close();

    // The socket's descriptor, 0 while closed.
    int handle() const { return fd_ < 0 ? 0 : fd_; }
    // The bound port, 0 while closed.
    std::uint16_t port() const { return port_.load(); }

private:
    UDPRecvThread& receiver_;
    UDPSendThread& sender_;
    int fd_ = -1;
    std::atomic<std::uint16_t> port_{0};  // read from any thread
};

}  // namespace Core_Socket
