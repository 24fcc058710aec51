#pragma once
// What the bencode reader promises for any input bytes, shared by the fuzz
// target and the tests that replay the inputs it found: reading never runs
// past the input, the info entries describe exactly the bytes of the info
// span, and a value read successfully reads again from its own bytes alone.
#include "core/common/bencode.h"
#include "core/common/byte_values.h"
#include "core/common/digest.h"

#include <cstddef>
#include <string>

namespace qv_fuzz {

// "" when the tree read from the `size` bytes at `data` keeps every promise,
// else what broke. Callers hand over storage of exactly `size` bytes (not a
// string's, whose terminator would hide a read one byte too far from ASan).
inline std::string bencode_inconsistency(const char* data, std::size_t size) {
    Core_Common::bencode_tree_t tree;
    const bool ok = tree.parse(data, size);
    if (tree.end_offset() > size) return "end offset past the input";
    if (tree.info_start() + tree.info_length() > size) return "info span past the input";

    std::string meta, hash, hash_hex;
    if (tree.get_string("__MetaData__", meta)) {
        if (meta != std::string(data + tree.info_start(), tree.info_length())) return "metadata is not the info span";
        if (!tree.get_string("__InfoHash__", hash) || !tree.get_string("__InfoHashHex__", hash_hex))
            return "metadata without the info hash";
        Core_Common::sha1_hash_t expected;
        Core_Common::sha1_digest(meta.data(), meta.size(), expected.data(), false);
        if (hash != expected.to_bytes() || hash_hex != expected.to_hex(false))
            return "info hash is not the SHA-1 of the info span";
    }
    if (ok) {
        Core_Common::bencode_tree_t again;
        if (!again.parse(data, tree.end_offset())) return "the value alone does not read again";
        if (again.end_offset() != tree.end_offset()) return "the value alone reads to another end";
    }
    std::wstring text;
    tree.get_text_w("info-name.utf-8", "info-name", text, 0);
    return "";
}

}  // namespace qv_fuzz
