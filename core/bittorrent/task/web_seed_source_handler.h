#pragma once
// What the web seeds ask of the task's extra-source client: sources of kind
// "web seed" for the listed files, made or marked as for a mirror answer.
// Implemented by the client that owns the task's HTTP sources.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

// The web-seed addresses of one file of the task.
struct web_seed_file_t {
    // Index in torrent order: files without a SHA-1 of their own (most
    // torrents) would share one key when their sizes are equal, so the
    // sources are attached by index.
    std::size_t file = 0;
    std::array<std::uint8_t, 20> sha1{};
    std::uint64_t size = 0;
    std::vector<std::string> urls;  // wire form, "http" or "https"
};

class WebSeedSourceHandler {
public:
    virtual ~WebSeedSourceHandler() = default;

    virtual void add_web_seed_sources(const std::vector<web_seed_file_t>& files) = 0;
};

}  // namespace Core_BitTorrent
