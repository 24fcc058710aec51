/*
 * Builds peer address records and classifies raw IPv4 addresses by their first octet. Addresses
 * stay in network byte order, so the octet is read from memory rather than by shifting, which
 * gives the same answer on any machine.
 */
#include "core/bittorrent/base/peer_addr.h"

#include <atomic>

namespace Core_BitTorrent {
namespace {
std::atomic<std::uint32_t> serial_counter{0};
}

const char* peer_source_name(std::uint8_t source) {
    static const char* const names[] = {"tkr_tcp", "tkr_udp",    "tkr_qm",  "tkr_qm_udp", "dht",
                                        "peer_exchg", "passive", "manual", "history",    "unkown"};
    return source < sizeof names / sizeof names[0] ? names[source] : names[peer_source_unknown];
}

std::uint32_t next_peer_serial() { return ++serial_counter; }

peer_addr_t make_peer_addr(std::uint32_t ip, std::uint16_t port, std::uint8_t source, std::int64_t serial,
                           std::uint8_t flags) {
    peer_addr_t addr;
    addr.ip = ip;
    addr.port = port;
    addr.flags = flags;
    // Any negative serial draws a fresh one; the 64-bit parameter keeps every 32-bit value usable.
    addr.serial = serial < 0 ? next_peer_serial() : static_cast<std::uint32_t>(serial);
    addr.strikes = 0;
    addr.source = source;
    return addr;
}

bool is_connectable_peer_address(std::uint32_t ip, std::uint16_t port) {
    // The first octet is the lowest-addressed byte of the network-order value.
    const auto first = static_cast<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&ip)[0]);
    return port != 0 && first != 0 && first < 224;
}

bool is_loopback_address(std::uint32_t ip) { return reinterpret_cast<const std::uint8_t*>(&ip)[0] == 127; }

std::uint64_t peer_identity_key(std::uint32_t ip, std::uint16_t port) {
    return std::uint64_t{ip} << 16 | (is_loopback_address(ip) ? port : 0);
}

}  // namespace Core_BitTorrent
