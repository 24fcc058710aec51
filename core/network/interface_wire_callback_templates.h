#pragma once
// The three adaptors that stand in the protocol table, each a template over a
// protocol module. The link's owner is the protocol object, an object of the
// module's type Module::wire_owner_t; the adaptors call it as follows.
//
// Client (outgoing links only: HTTP client, FTP, RPC client). wire_owner_t:
//   void on_wire_close(WireLinkLayer*, const boost::system::error_code&);
//   void on_wire_connected(WireLinkLayer*);
//   void on_wire_connect_failed(WireLinkLayer*, const boost::system::error_code&);
//   std::int32_t on_wire_received(WireLinkLayer*, const char* data, std::uint32_t length, std::uint32_t fresh);
//
// Server (incoming links only: HTTP server, RPC server). Module:
//   static bool accept_incoming(const char* data, std::uint32_t length, std::uint32_t peer_ip,
//                               std::uint16_t peer_port, std::uint32_t local_ip, std::uint16_t local_port);
//   static wire_owner_t* create_incoming(WireLinkLayer*);
// wire_owner_t: on_wire_received as above and void on_wire_sent(WireLinkLayer*); the adaptor deletes
// the object when its link closes, so its destructor must not use the link.
//
// Peer (both ways: BitTorrent peers). Module: accept_incoming as above and
//   static wire_owner_t* create_incoming(WireLinkLayer*, std::uint32_t peer_ip, std::uint16_t peer_port);
// wire_owner_t: every operation above.
//
// Addresses are in network order. A close clears the owner before the object
// hears of it, so whatever the object does there, no further event of the
// link reaches it.
#include "core/network/interface_wire_callback.h"
#include "core/network/wire_link_layer.h"

#include <cstdint>

namespace Core_Wire {

namespace wire_adaptor_detail {

template <class Object>
Object* take_owner(void*& owner) {
    Object* object = static_cast<Object*>(owner);
    owner = nullptr;
    return object;
}

template <class Object>
void forward_received(WireLinkLayer* link, void* owner, const char* data, std::uint32_t length,
                      std::uint32_t fresh, std::int32_t& consumed) {
    consumed = static_cast<Object*>(owner)->on_wire_received(link, data, length, fresh);
}

// The slots the client and the peer adaptor both forward to the object.
template <class Module>
class forwarding_adaptor : public InterfaceWireCallback {
public:
    using object_t = typename Module::wire_owner_t;

    void on_close(WireLinkLayer* link, void*& owner, const boost::system::error_code& error) override {
        if (object_t* object = take_owner<object_t>(owner)) object->on_wire_close(link, error);
    }
    void on_connected(WireLinkLayer* link, void* owner) override {
        static_cast<object_t*>(owner)->on_wire_connected(link);
    }
    void on_connect_failed(WireLinkLayer* link, void* owner, const boost::system::error_code& error) override {
        static_cast<object_t*>(owner)->on_wire_connect_failed(link, error);
    }
    void on_received(WireLinkLayer* link, void* owner, const char* data, std::uint32_t length, std::uint32_t fresh,
                     std::int32_t& consumed) override {
        forward_received<object_t>(link, owner, data, length, fresh, consumed);
    }
};

}  // namespace wire_adaptor_detail

template <class Module>
class InterfaceWireCallbackClientTemplate : public wire_adaptor_detail::forwarding_adaptor<Module> {
public:
    bool accept_incoming(const char*, std::uint32_t, const std::uint32_t*, std::uint16_t, const std::uint32_t*,
                         std::uint16_t) override {
        return false;
    }
    void create_incoming(WireLinkLayer*, void*&) override {}
    void on_sent(WireLinkLayer*, void*) override {}
};

template <class Module>
class InterfaceWireCallbackServerTemplate : public InterfaceWireCallback {
public:
    using object_t = typename Module::wire_owner_t;

    bool accept_incoming(const char* data, std::uint32_t length, const std::uint32_t* peer_ip,
                         std::uint16_t peer_port, const std::uint32_t* local_ip, std::uint16_t local_port) override {
        return Module::accept_incoming(data, length, *peer_ip, peer_port, *local_ip, local_port);
    }
    void create_incoming(WireLinkLayer* link, void*& owner) override { owner = Module::create_incoming(link); }
    void on_close(WireLinkLayer*, void*& owner, const boost::system::error_code&) override {
        delete wire_adaptor_detail::take_owner<object_t>(owner);
    }
    void on_connected(WireLinkLayer*, void*) override {}
    void on_connect_failed(WireLinkLayer*, void*, const boost::system::error_code&) override {}
    void on_received(WireLinkLayer* link, void* owner, const char* data, std::uint32_t length, std::uint32_t fresh,
                     std::int32_t& consumed) override {
        wire_adaptor_detail::forward_received<object_t>(link, owner, data, length, fresh, consumed);
    }
    void on_sent(WireLinkLayer* link, void* owner) override { static_cast<object_t*>(owner)->on_wire_sent(link); }
};

template <class Module>
class InterfaceWireCallbackPeerTemplate : public wire_adaptor_detail::forwarding_adaptor<Module> {
public:
    using object_t = typename Module::wire_owner_t;

    bool accept_incoming(const char* data, std::uint32_t length, const std::uint32_t* peer_ip,
                         std::uint16_t peer_port, const std::uint32_t* local_ip, std::uint16_t local_port) override {
        return Module::accept_incoming(data, length, *peer_ip, peer_port, *local_ip, local_port);
    }
    void create_incoming(WireLinkLayer* link, void*& owner) override {
        owner = Module::create_incoming(link, link->peer_ip(), link->peer_port());
    }
    void on_sent(WireLinkLayer* link, void* owner) override { static_cast<object_t*>(owner)->on_wire_sent(link); }
};

}  // namespace Core_Wire
