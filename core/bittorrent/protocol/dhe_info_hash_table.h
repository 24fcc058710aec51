#pragma once
// The table through which a responder to an encrypted connection finds the
// task: the connecting side never sends the info hash itself, only
// SHA-1("req2", info hash), so every running task is entered under that
// key. Used on the GUI thread only (task start and stop, incoming handshakes).
#include <array>
#include <cstdint>

namespace Core_BitTorrent {

using info_hash_t = std::array<std::uint8_t, 20>;

// SHA-1("req2" + info hash): the key under which a task is found.
info_hash_t dhe_req2_key(const std::uint8_t* info_hash);
// Enters a task that starts; an all-zero hash is never entered.
void dhe_register_info_hash(const std::uint8_t* info_hash);
// Removes a task that stops; true when it was entered.
bool dhe_unregister_info_hash(const std::uint8_t* info_hash);
// The info hash behind an obfuscated hash; false when no running task has it.
bool dhe_lookup_info_hash(const std::uint8_t* obfuscated, std::uint8_t* info_hash);

}  // namespace Core_BitTorrent
