#pragma once
// One address kept out of a task for a while, as the detail file's peer
// list holds it: a ban ("Banned") or a sender's strikes ("Strikes"), each
// an ip, a listening port, the peer id when known, the strikes (strike
// records only) and the wall-clock second it ends at. The peer pool writes
// and reads its bans and the strike book its records through these two
// functions, so the two kinds keep one form and one bound on their time.
#include <cstdint>
#include <string>

namespace Core_Common {
class xml_node_t;
}

namespace Core_BitTorrent {

struct kept_address_t {
    std::uint32_t ip = 0;    // network byte order
    std::uint16_t port = 0;  // 0 while unknown
    std::uint8_t peer_id[20] = {};
    std::uint16_t strikes = 0;  // "count"; 0 where absent or unreadable
    std::int64_t left_ms = 0;   // whole seconds
};

// Reads `node`: false when it names no address, has no end, or ended
// already. Whatever the file says (it is edited by hand as easily as by
// us, and clocks are set back) the time left is at most longest_ms.
bool read_kept_address(const Core_Common::xml_node_t& node, std::int64_t longest_ms, kept_address_t& out);
// Adds a `name` child to `list`; the peer id is written only when given,
// the count only when not 0, the end rounded up to a whole second.
void write_kept_address(Core_Common::xml_node_t& list, const std::wstring& name, std::uint32_t ip,
                        std::uint16_t port, const std::uint8_t* peer_id, std::uint16_t strikes,
                        std::int64_t left_ms);

}  // namespace Core_BitTorrent
