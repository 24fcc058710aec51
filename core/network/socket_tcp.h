#pragma once
// A TCP connection or listener on the socket thread: connects, reads within
// the quota its owner grants, and closes with an error code.
#include "core/network/socket_async.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Core_Socket {

// Most bytes one read moves.
constexpr std::size_t socket_read_size = 1048576;

class SocketTCP : public SocketAsync {
public:
    SocketTCP();

    // Creates the socket and starts connecting it to host:port (a name or a
    // dotted address); the outcome arrives through on_connected. A connect
    // that cannot even start is closed with its error.
    void connect_job(const std::string& host, std::uint16_t port, bool proxy_allowed);

    void on_closed(int error) override;
    void on_connected(int error) override;
    void on_readable(int error) override;

    virtual void on_established();
    // How many bytes may be read now; 0xFFFFFFFF: no bound.
    virtual void get_recv_quota(std::uint32_t& bytes);
    virtual void on_data(const char* data, std::uint32_t length);
    // Where a read of up to `size` bytes goes: this one, the socket
    // thread's read buffer; a reader with a buffer of its own may offer room
    // there, and make `size` smaller to what the room holds. After the read,
    // on_data gets that pointer, or, when nothing was read,
    // receive_space_unused does.
    virtual char* receive_space(std::size_t& size);
    virtual void receive_space_unused(char* space);
    virtual void close_with_error(int error);

    bool is_established() const { return established_; }
    bool is_connecting() const { return connecting_; }
    bool is_accepted() const { return accepted_; }

protected:
    // The one read buffer of the socket thread.
    static char* read_buffer();

    bool established_ = false;
    bool connecting_ = false;
    bool accepted_ = true;  // until an outgoing connect starts
    bool closing_read_ = false;  // the final read of a peer close runs
};

}  // namespace Core_Socket
