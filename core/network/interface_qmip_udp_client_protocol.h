#pragma once
// The IP helper client as a receiver of the UDP socket's datagrams: it takes
// the helper's probe on the receive thread and leaves everything else. The
// module host registers Core_Wire::InterfaceUDPCallbackTemplate over it after
// the tracker client and the P2SP UDP sources.
#include "core/network/udp_package.h"

namespace Core_QMIPClient {

struct InterfaceQMIPUDPClientProtocol {
    static bool on_udp_received_immediate(Core_Socket::udp_package_ptr package);
};

}  // namespace Core_QMIPClient
