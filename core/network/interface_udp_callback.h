#pragma once
// How the UDP pool (core/network/udp_pool.h) offers received datagrams to the
// protocols that share the UDP socket: one adaptor per protocol, offered each
// datagram in registration order until one takes it.
#include "core/network/udp_package.h"

#include <concepts>
#include <utility>

namespace Core_Wire {

class InterfaceUDPCallback {
public:
    virtual ~InterfaceUDPCallback() = default;
    // On the core's thread, with a datagram no adaptor took on the receiving
    // thread; true = taken.
    virtual bool on_udp_received(Core_Socket::udp_package_ptr package) = 0;
    // On the UDP receive thread, before the datagram is queued for the core's
    // thread; true = taken. Must be safe to call there.
    virtual bool on_udp_received_immediate(Core_Socket::udp_package_ptr package) = 0;
};

// The adaptor over a protocol module, which takes datagrams in either or both
// places by offering the static operations
//   static bool on_udp_received(Core_Socket::udp_package_ptr);            // core's thread
//   static bool on_udp_received_immediate(Core_Socket::udp_package_ptr);  // receive thread
// A slot the module does not offer lets go of the datagram and declines it.
template <class Module>
class InterfaceUDPCallbackTemplate : public InterfaceUDPCallback {
public:
    static constexpr bool takes_queued = requires(Core_Socket::udp_package_ptr p) {
        { Module::on_udp_received(p) } -> std::convertible_to<bool>;
    };
    static constexpr bool takes_immediate = requires(Core_Socket::udp_package_ptr p) {
        { Module::on_udp_received_immediate(p) } -> std::convertible_to<bool>;
    };
    static_assert(takes_queued || takes_immediate, "a UDP protocol module takes datagrams somewhere");

    bool on_udp_received(Core_Socket::udp_package_ptr package) override {
        if constexpr (takes_queued) {
            return Module::on_udp_received(std::move(package));
        } else {
            package.reset();
            return false;
        }
    }
    bool on_udp_received_immediate(Core_Socket::udp_package_ptr package) override {
        if constexpr (takes_immediate) {
            return Module::on_udp_received_immediate(std::move(package));
        } else {
            package.reset();
            return false;
        }
    }
};

}  // namespace Core_Wire
