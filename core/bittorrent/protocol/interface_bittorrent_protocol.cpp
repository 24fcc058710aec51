/*
 * Claims incoming connections for the peer wire protocol and leaves creating their handshake
 * objects to BitTorrentProtocolHandshake; the module's lifecycle steps do nothing.
 */
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"

namespace Core_BitTorrent {

void InterfaceBitTorrentProtocol::initialize() {}
void InterfaceBitTorrentProtocol::start() {}
void InterfaceBitTorrentProtocol::stop() {}
void InterfaceBitTorrentProtocol::uninitialize() {}

bool InterfaceBitTorrentProtocol::accept_incoming(const char*, std::uint32_t length, std::uint32_t,
                                                  std::uint16_t, std::uint32_t, std::uint16_t) {
    // Only the length counts, because an encrypted exchange opens with key bytes that show no
    // recognizable header: 19 bytes are refused, 20 are accepted.
    return length >= 20;
}

BitTorrentProtocolHandshake* InterfaceBitTorrentProtocol::create_incoming(Core_Wire::WireLinkLayer* link,
                                                                          std::uint32_t peer_ip,
                                                                          std::uint16_t peer_port) {
    return BitTorrentProtocolHandshake::create_incoming(link, peer_ip, peer_port);
}

}  // namespace Core_BitTorrent
