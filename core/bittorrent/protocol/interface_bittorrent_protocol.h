#pragma once
// Core module of the peer wire protocol on its wire slot: the wire layer's
// peer adaptor claims incoming connections for it and creates their
// handshake objects (core/bittorrent/protocol/bittorrent_protocol_handshake.h).
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

#include <cstdint>

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_BitTorrent {

class InterfaceBitTorrentProtocol : public Core_Common::InterfaceModule,
                                    public Core_Common::Singleton<InterfaceBitTorrentProtocol> {
public:
    using wire_owner_t = BitTorrentProtocolHandshake;

    void initialize() override;
    void start() override;
    void stop() override;
    void uninitialize() override;

    // Any incoming connection on which at least 20 bytes have arrived.
    static bool accept_incoming(const char* data, std::uint32_t length, std::uint32_t peer_ip,
                                std::uint16_t peer_port, std::uint32_t local_ip, std::uint16_t local_port);
    static wire_owner_t* create_incoming(Core_Wire::WireLinkLayer* link, std::uint32_t peer_ip,
                                         std::uint16_t peer_port);
};

}  // namespace Core_BitTorrent
