/*
 * Converts an address's remaining time to and from the wall-clock second at which it ends, so that
 * the time goes on running while the record lies in the file. Writing adds the time left to the
 * current second; reading subtracts the current second again, refuses what has ended and caps the
 * rest.
 */
#include "core/bittorrent/peer/kept_address_record.h"

#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/time_helpers.h"
#include "core/common/xml_node.h"

#include <algorithm>
#include <cstring>

namespace Core_BitTorrent {
namespace {

std::int64_t wall_seconds() { return Core_Common::to_unix_seconds(Core_Common::utc_now()); }

}  // namespace

bool read_kept_address(const Core_Common::xml_node_t& node, std::int64_t longest_ms, kept_address_t& out) {
    out = kept_address_t{};
    node.get_attribute_ip(L"ip", out.ip);
    if (!Core_Common::xml_get_attribute_u16(node, L"port", out.port)) out.port = 0;
    if (!Core_Common::xml_get_attribute_u16(node, L"count", out.strikes)) out.strikes = 0;
    std::uint64_t until = 0;
    if (out.ip == 0 || !Core_Common::xml_get_uint64(node, L"until", until)) return false;
    std::string id;
    // A malformed peer id does not reject the record; it is zeroed, as if none had been written.
    if (node.get_attribute_ansi(L"peerid", id) && !Core_Common::hex_to_hash20(id, out.peer_id))
        std::memset(out.peer_id, 0, 20);
    // The end is clamped before the cast, so a huge unsigned value can neither turn negative nor
    // overflow the subtraction.
    const std::int64_t left_s =
        static_cast<std::int64_t>(std::min<std::uint64_t>(until, INT64_MAX / 2)) - wall_seconds();
    if (left_s <= 0) return false;
    // Bounded in seconds first: a far end times 1000 would overflow.
    out.left_ms = std::min(left_s, longest_ms / 1000) * 1000;
    return true;
}

void write_kept_address(Core_Common::xml_node_t& list, const std::wstring& name, std::uint32_t ip,
                        std::uint16_t port, const std::uint8_t* peer_id, std::uint16_t strikes,
                        std::int64_t left_ms) {
    Core_Common::xml_node_t* node = list.add_child(name);
    node->set_attribute_ansi(L"ip", Core_Common::ip_to_string(ip));
    Core_Common::xml_set_attribute_u16(*node, L"port", port);
    // When given, the peer id must point to 20 readable bytes.
    if (peer_id != nullptr) {
        std::string id;
        Core_Common::hex_encode(id, std::string(reinterpret_cast<const char*>(peer_id), 20), false);
        node->set_attribute_ansi(L"peerid", id);
    }
    if (strikes != 0) Core_Common::xml_set_attribute_u16(*node, L"count", strikes);
    // Rounded up so that a remainder below a second is not lost: 1500 ms gives (1500 + 999) / 1000
    // = 2 seconds, and 1 ms still gives 1, where plain division would write an end that reads as
    // already over.
    const std::int64_t until = wall_seconds() + (left_ms + 999) / 1000;
    Core_Common::xml_set_attribute_u64(*node, L"until", static_cast<std::uint64_t>(until));
}

}  // namespace Core_BitTorrent
