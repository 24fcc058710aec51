#pragma once
// What a peer's 20-byte peer id says about the program behind it: a display
// name with version (peer lists, and the "v" of our own extended handshake),
// the client family the peer filters work with, and a printable form.
//
// Peer ids come from the network, so any byte value is expected: only the 20
// bytes the pointer gives are read, and characters copied from the id into a
// name are made printable the way `peer_id_printable` does (a byte below 32,
// or 127, shows as "?"), so a name never carries NUL or control bytes.
// Stateless; safe on any thread.
#include "core/bittorrent/base/client_family.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace Core_BitTorrent {

constexpr std::size_t peer_id_size = 20;

// The client's name and version; empty for an all-zero id. An unknown client
// gives its printable peer id while the core's debug switch is on, else "n/a".
std::string peer_id_to_client_name(const std::uint8_t* peer_id);
// The same, except that an unknown client is "n/a" whatever the debug switch
// says: for lists that show the peer id in a column of its own.
std::string peer_id_to_known_client_name(const std::uint8_t* peer_id);

client_family_enum peer_id_to_client_family(const std::uint8_t* peer_id);

// A client of our own family: not all zero, begins with "-QM", and bytes 3 to
// 6 read as a big-endian number are at least 13875.
bool peer_id_is_own_family(const std::uint8_t* peer_id);

// A XunLei client: not all zero, bytes 1 and 2 are "XL" or "SD".
bool peer_id_is_xunlei(const std::uint8_t* peer_id);

// 20 characters: the id with each byte below 32, or 127, shown as "?".
std::string peer_id_printable(const std::uint8_t* peer_id);

// The decimal value of a base-62 digit ('0'-'9' 0-9, 'A'-'Z' 10-35, 'a'-'z'
// 36-61) as text; "?" for any other byte.
std::string base62_digit_text(std::uint8_t digit);

}  // namespace Core_BitTorrent
