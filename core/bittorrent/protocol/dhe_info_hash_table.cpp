/*
 * Keeps one process-wide map from SHA-1("req2" + info hash) back to the info hash, since a digest
 * cannot be reversed. Registering and unregistering derive the key from the plain hash, while
 * lookup takes a key the remote side has already computed. The map has no lock, so all calls must
 * stay on one thread.
 */
#include "core/bittorrent/protocol/dhe_info_hash_table.h"

#include "core/common/digest.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace Core_BitTorrent {
namespace {

std::map<info_hash_t, info_hash_t>& req2_table() {
    static std::map<info_hash_t, info_hash_t> table;
    return table;
}

info_hash_t to_array(const std::uint8_t* bytes) {
    info_hash_t out;
    std::memcpy(out.data(), bytes, out.size());
    return out;
}

}  // namespace

info_hash_t dhe_req2_key(const std::uint8_t* info_hash) {
    // The letters fill bytes 0 to 3 and the hash bytes 4 to 23, so no terminator is digested.
    std::uint8_t input[24] = {'r', 'e', 'q', '2'};
    std::memcpy(input + 4, info_hash, 20);
    info_hash_t key;
    Core_Common::sha1_digest(input, sizeof input, key.data(), false);
    return key;
}

void dhe_register_info_hash(const std::uint8_t* info_hash) {
    const info_hash_t hash = to_array(info_hash);
    if (std::all_of(hash.begin(), hash.end(), [](std::uint8_t b) { return b == 0; })) return;
    req2_table()[dhe_req2_key(info_hash)] = hash;
}

bool dhe_unregister_info_hash(const std::uint8_t* info_hash) {
    return req2_table().erase(dhe_req2_key(info_hash)) != 0;
}

bool dhe_lookup_info_hash(const std::uint8_t* obfuscated, std::uint8_t* info_hash) {
    const auto it = req2_table().find(to_array(obfuscated));
    if (it == req2_table().end()) return false;
    // The caller's buffer is written only on a hit.
    std::memcpy(info_hash, it->second.data(), it->second.size());
    return true;
}

}  // namespace Core_BitTorrent
