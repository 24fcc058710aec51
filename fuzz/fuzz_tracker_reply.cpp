// Tracker replies through their readers: the first input byte picks the HTTP
// announce reply (bencode, even) or a UDP tracker datagram (odd) for the
// rest. The readers know no tier, so every input is read on its own; what
// they return must keep the bounds the tiers rely on.
#include "core/services/tracker_reply.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace {

void check_peers(const std::vector<Core_TrackerClient::tracker_peer_t>& peers) {
    if (peers.size() > Core_TrackerClient::tracker_reply_peers_max) std::abort();
    for (const auto& peer : peers)
        if (peer.from_group_tracker) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t* rest = data + 1;
    const std::size_t length = size - 1;
    if ((data[0] & 1) == 0) {
        using namespace Core_TrackerClient;
        const announce_reply_t reply = read_announce_reply(reinterpret_cast<const char*>(rest), length);
        if ((reply.kind == announce_reply_empty) != (length == 0)) std::abort();
        if (reply.shown_body.size() > 20) std::abort();
        if (reply.aliases.size() > static_cast<std::size_t>(tracker_reply_aliases_max)) std::abort();
        if (reply.kind != announce_reply_good && (!reply.peers.empty() || reply.interval)) std::abort();
        check_peers(reply.peers);
    } else {
        using namespace Core_TrackerClient;
        const std::optional<udp_tracker_reply_t> reply = read_udp_tracker_reply(rest, length);
        if (reply.has_value() != (length >= 8)) std::abort();
        if (!reply) return 0;
        // Only whole 6-byte records after the 20-byte head become peers.
        if (reply->action == udp_action_announce && reply->fill == udp_reply_whole &&
            reply->peers.size() != std::min((length - 20) / 6, tracker_reply_peers_max))
            std::abort();
        if (reply->action != udp_action_announce && !reply->peers.empty()) std::abort();
        check_peers(reply->peers);
    }
    return 0;
}
