#pragma once
// Hand-made torrents for layouts that real tools do not produce (padding
// files, hostile paths, broken lengths), decoded the way a task decodes them.
#include "core/common/bencode.h"
#include "core/common/string_utils.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv_test {

struct torrent_file_spec_t {
    torrent_file_spec_t(std::vector<std::string> path_, std::optional<std::int64_t> length_,
                        std::vector<std::string> utf8_path_ = {}, std::string attr_ = {})
        : path(std::move(path_)), length(length_), utf8_path(std::move(utf8_path_)), attr(std::move(attr_)) {}

    std::vector<std::string> path;
    std::optional<std::int64_t> length;  // nullopt: no "length" key
    std::vector<std::string> utf8_path;  // "path.utf-8" when not empty
    std::string attr;                    // "attr" when not empty ("p": padding)
};

inline std::string bencode_strings(const std::vector<std::string>& items) {
    std::vector<std::string> encoded;
    for (const std::string& s : items) encoded.push_back(Core_Common::bencode_string(s));
    return Core_Common::bencode_list(encoded);
}

// A multi-file torrent; name nullopt leaves "info-name" out.
inline std::string multi_file_torrent(const std::optional<std::string>& name,
                                      const std::vector<torrent_file_spec_t>& files) {
    std::vector<std::string> list;
    for (const torrent_file_spec_t& f : files) {
        std::map<std::string, std::string> entry;
        if (f.length) entry["length"] = Core_Common::bencode_int(*f.length);
        entry["path"] = bencode_strings(f.path);
        if (!f.utf8_path.empty()) entry["path.utf-8"] = bencode_strings(f.utf8_path);
        if (!f.attr.empty()) entry["attr"] = Core_Common::bencode_string(f.attr);
        list.push_back(Core_Common::bencode_dict(entry));
    }
    std::map<std::string, std::string> info{{"files", Core_Common::bencode_list(list)},
                                            {"piece length", Core_Common::bencode_int(16384)},
                                            {"pieces", Core_Common::bencode_string("")}};
    if (name) info["name"] = Core_Common::bencode_string(*name);
    return Core_Common::bencode_dict({{"info", Core_Common::bencode_dict(info)}});
}

inline std::string single_file_torrent(const std::string& name, std::int64_t length) {
    std::map<std::string, std::string> info{{"name", Core_Common::bencode_string(name)},
                                            {"length", Core_Common::bencode_int(length)},
                                            {"piece length", Core_Common::bencode_int(16384)},
                                            {"pieces", Core_Common::bencode_string("")}};
    return Core_Common::bencode_dict({{"info", Core_Common::bencode_dict(info)}});
}

// A UTF-8 name from a torrent as the wide path text of the file layout.
inline std::wstring wide(const std::string& text) { return Core_Common::utf8_to_wide(text); }

inline Core_Common::bencode_tree_t decode(const std::string& bytes) {
    Core_Common::bencode_tree_t tree;
    tree.parse(bytes.data(), bytes.size());
    return tree;
}

}  // namespace qv_test
