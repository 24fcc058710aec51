#include "core/bittorrent/base/peer_candidate.h"

#include <functional>

namespace Core_BitTorrent {
namespace {

// The kind of origin in the top byte, so that a tracker never shares an
// origin with a peer.
constexpr peer_origin_t origin_of_tracker = peer_origin_t{1} << 56;
constexpr peer_origin_t origin_of_peer = peer_origin_t{2} << 56;

}  // namespace

peer_origin_t tracker_origin(const std::string& url) {
    return origin_of_tracker | (std::hash<std::string>{}(url) & 0xFFFFFFFFFFFFull);
}

peer_origin_t peer_exchange_origin(std::uint32_t ip, std::uint16_t port) {
    return origin_of_peer | peer_identity_key(ip, port);
}

}  // namespace Core_BitTorrent
