#pragma once
// Base of the RPC client's connection objects: the owner of one wire link on
// the RPC client slot, as the wire layer's client adaptor calls it.
#include "core/network/interface_wire_callback.h"

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace Core_SOAPClient {

class soap_wire_t {
public:
    virtual ~soap_wire_t() = default;
    // Detaches the operation, closes the link without further events and
    // deletes the object.
    virtual void finish() = 0;

    virtual void on_wire_close(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error) = 0;
    virtual void on_wire_connected(Core_Wire::WireLinkLayer* link) = 0;
    virtual void on_wire_connect_failed(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error) = 0;
    // Bytes consumed, or Core_Wire::wire_close_now / wire_close_after_send.
    virtual std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                          std::uint32_t fresh) = 0;
};

}  // namespace Core_SOAPClient
