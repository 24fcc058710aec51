#pragma once
// Torrents over given file contents with real piece digests, so that data
// written through a task's piece manager verifies (or, corrupted, fails).
#include "core/common/bencode.h"
#include "core/common/digest.h"
#include "core/common/random_source.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qv_test {

struct torrent_content_t {
    std::string name;
    std::string bytes;
    bool padding = false;  // marked with the attribute "p"
};

inline std::string random_content(std::size_t n) {
    std::string bytes(n, '\0');
    Core_Common::random_bytes(bytes.data(), static_cast<unsigned>(n));
    return bytes;
}

// The SHA-1 values of the stream's pieces, back to back.
inline std::string piece_digests(const std::string& stream, std::uint32_t piece_length) {
    std::string out;
    for (std::size_t at = 0; at < stream.size(); at += piece_length) {
        std::uint8_t digest[20];
        const std::size_t n = std::min<std::size_t>(piece_length, stream.size() - at);
        Core_Common::sha1_digest(stream.data() + at, n, digest, false);
        out.append(reinterpret_cast<const char*>(digest), 20);
    }
    return out;
}

struct torrent_file_size_t {
    std::string name;
    std::uint64_t size = 0;
    bool padding = false;  // marked with the attribute "p"
};

// One file: a single-file torrent named after it; several: a multi-file
// torrent named "top". digests: the "pieces" value.
inline std::string torrent_with_digests(const std::vector<torrent_file_size_t>& files, std::uint32_t piece_length,
                                        const std::string& digests) {
    std::map<std::string, std::string> info{{"piece length", Core_Common::bencode_int(piece_length)},
                                            {"pieces", Core_Common::bencode_string(digests)}};
    if (files.size() == 1) {
        info["name"] = Core_Common::bencode_string(files[0].name);
        info["length"] = Core_Common::bencode_int(static_cast<std::int64_t>(files[0].size));
    } else {
        std::vector<std::string> list;
        for (const auto& f : files) {
            std::map<std::string, std::string> entry{
                {"length", Core_Common::bencode_int(static_cast<std::int64_t>(f.size))},
                {"path", Core_Common::bencode_list({Core_Common::bencode_string(f.name)})}};
            if (f.padding) entry["attr"] = Core_Common::bencode_string("p");
            list.push_back(Core_Common::bencode_dict(entry));
        }
        info["name"] = Core_Common::bencode_string("top");
        info["files"] = Core_Common::bencode_list(list);
    }
    return Core_Common::bencode_dict({{"info", Core_Common::bencode_dict(info)}});
}

inline std::string hashed_torrent(const std::vector<torrent_content_t>& files, std::uint32_t piece_length) {
    std::string stream;
    std::vector<torrent_file_size_t> sizes;
    for (const auto& f : files) {
        stream += f.bytes;
        sizes.push_back({f.name, f.bytes.size(), f.padding});
    }
    return torrent_with_digests(sizes, piece_length, piece_digests(stream, piece_length));
}

// Files of these sizes whose piece digests are all zero: no piece of it
// ever verifies, which tests that only pick slices never need.
inline std::string unhashed_torrent(const std::vector<torrent_file_size_t>& files, std::uint32_t piece_length) {
    std::uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    const std::uint64_t count = total == 0 ? 1 : (total + piece_length - 1) / piece_length;
    return torrent_with_digests(files, piece_length, std::string(count * 20, '\0'));
}

}  // namespace qv_test
