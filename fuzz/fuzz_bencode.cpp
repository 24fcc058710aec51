// libFuzzer target for the bencode reader: any input must give a clean
// success or failure, and what the tree reports must be consistent.
#include "core/common/bencode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Core_Common::bencode_tree_t tree;
    const bool ok = tree.parse(reinterpret_cast<const char*>(data), size);
    if (tree.end_offset() > size) std::abort();
    if (tree.info_start() + tree.info_length() > size) std::abort();

    std::string meta;
    if (tree.get_string("__MetaData__", meta)) {
        const std::string span(reinterpret_cast<const char*>(data) + tree.info_start(), tree.info_length());
        if (meta != span) std::abort();
        std::string hash;
        if (!tree.get_string("__InfoHash__", hash) || hash.size() != 20) std::abort();
    }
    if (ok) {
        // A value read successfully parses again from its own bytes to the same end.
        Core_Common::bencode_tree_t again;
        if (!again.parse(reinterpret_cast<const char*>(data), tree.end_offset())) std::abort();
        if (again.end_offset() != tree.end_offset()) std::abort();
    }
    std::wstring text;
    tree.get_text_w("info-name.utf-8", "info-name", text, 0);
    return 0;
}
