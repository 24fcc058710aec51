#pragma once
// The options of one BitTorrent task: which other sources and features it
// may use and its own rate limits. The task owns them
// (BitTorrentTask::options) and keeps them in its detail file; a private
// torrent switches the sources off.
#include <cstdint>

namespace Core_BitTorrent {

struct task_options_t {
    bool enable_dht_always = true;
    bool peer_info_exchange_enabled = true;
    bool enable_http_ftp = true;
    bool enable_emule = true;
    bool enable_anonymous = false;
    bool enable_preview_download = false;
    bool enable_super_seeding = false;
    bool task_spec_config = false;  // the task has its own rate limits
    std::uint32_t download_rate_max = 0;
    std::uint32_t upload_rate_max = 0;
    std::uint32_t upload_rate_min = 0;
};

}  // namespace Core_BitTorrent
