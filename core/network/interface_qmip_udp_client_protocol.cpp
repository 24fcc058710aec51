/*
 * Forwards each datagram to offer_udp_probe and returns its answer unchanged.
 */
#include "core/network/interface_qmip_udp_client_protocol.h"

#include "core/network/qmip_client_impl.h"

namespace Core_QMIPClient {

bool InterfaceQMIPUDPClientProtocol::on_udp_received_immediate(Core_Socket::udp_package_ptr package) {
    return offer_udp_probe(package);
}

}  // namespace Core_QMIPClient
