#pragma once
// How the wire layer reaches the protocols: one adaptor object per protocol,
// standing in the wire layer's protocol table. Every slot runs on the thread
// that pumps the core.
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <stdexcept>

namespace Core_Wire {

// One TCP connection of the wire layer; protocols hold it as an opaque handle.
class WireLinkLayer;

// Thrown by every protocol-facing call that takes a link and an owner when
// the owner is not the link's owner; carries the link's closing flag.
class wire_owner_error : public std::logic_error {
public:
    explicit wire_owner_error(bool link_closing)
        : std::logic_error("wire link called by an object that does not own it"), closing(link_closing) {}
    bool closing;
};

class InterfaceWireCallback {
public:
    virtual ~InterfaceWireCallback() = default;

    // Claims an incoming link by its first bytes (all bytes buffered so far).
    // Addresses in network order.
    virtual bool accept_incoming(const char* data, std::uint32_t length, const std::uint32_t* peer_ip,
                                 std::uint16_t peer_port, const std::uint32_t* local_ip,
                                 std::uint16_t local_port) = 0;
    // Creates the protocol object of a claimed link and makes it the owner.
    virtual void create_incoming(WireLinkLayer* link, void*& owner) = 0;
    // The link is closed: hands the close to the protocol object and clears
    // the owner; nothing of the link reaches the protocol afterwards.
    virtual void on_close(WireLinkLayer* link, void*& owner, const boost::system::error_code& error) = 0;
    virtual void on_connected(WireLinkLayer* link, void* owner) = 0;
    virtual void on_connect_failed(WireLinkLayer* link, void* owner, const boost::system::error_code& error) = 0;
    // `fresh` of the offered bytes arrived since the previous delivery (0 in
    // the repeated offers of one delivery). `consumed`: bytes used from the
    // start of data (0 to length; the rest is offered again with more data),
    // or wire_close_now, or wire_close_after_send.
    virtual void on_received(WireLinkLayer* link, void* owner, const char* data, std::uint32_t length,
                             std::uint32_t fresh, std::int32_t& consumed) = 0;
    // Everything written to the link has been sent.
    virtual void on_sent(WireLinkLayer* link, void* owner) = 0;
};

// Results of on_received besides a byte count.
constexpr std::int32_t wire_close_now = -1;
constexpr std::int32_t wire_close_after_send = -2;

}  // namespace Core_Wire
