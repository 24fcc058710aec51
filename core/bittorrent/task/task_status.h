#pragma once
// How a BitTorrent task is doing: sizes, progress in per mille, totals,
// rates, times and peer counts, as the gauge, the views and the remote panel
// read them.
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>

namespace Core_BitTorrent {

// Status error while the task still fetches its .torrent.
constexpr std::int32_t task_error_fetching_torrent = 9;

struct task_status_t {
    std::int32_t error = 0;
    boost::system::error_code first_error{0, boost::system::system_category()};
    boost::system::error_code second_error{0, boost::system::system_category()};
    bool tracker_ok = false;  // some tier is registered at its tracker
    std::int64_t bytes_left = 0;
    std::int64_t bytes_done = 0;
    std::int64_t selected_size = 0;
    std::int32_t pieces_left = 0;
    std::int32_t progress_all = 0;  // per mille of the whole torrent
    std::int32_t progress = 0;      // per mille of the selected files
    std::array<std::int32_t, 2> engine_figures{};
    std::int32_t health = 0;  // percent, 100 per full copy among peers
    std::int64_t downloaded_since_start = 0;
    std::int64_t uploaded_since_start = 0;
    std::int64_t rubbish_since_start = 0;
    std::int64_t discarded_since_start = 0;
    std::int64_t downloaded = 0;
    std::int64_t uploaded = 0;
    std::int64_t rubbish = 0;
    std::int64_t discarded = 0;
    std::int32_t share_ratio = 0;  // percent
    std::int32_t download_rate = 0;
    std::int32_t upload_rate = 0;
    std::int32_t average_download_rate = 0;
    std::int32_t average_upload_rate = 0;
    std::int32_t peer_rate = 0;
    std::int32_t run_seconds = 0;
    std::int32_t download_seconds = 0;
    std::int32_t total_run_seconds = 0;
    std::int32_t total_download_seconds = 0;
    std::int32_t remaining_seconds = 0;  // -1 while the recent rate is 0
    std::uint16_t known_peers = 0;
    std::uint16_t seeds = 0;
    std::uint16_t connected_peers = 0;
    std::uint16_t peer_counter = 0;
    std::uint16_t connected_seeds = 0;
    std::uint16_t connecting_peers = 0;
    std::uint16_t download_slots = 0;
    std::uint16_t upload_slots = 0;

    // (whole - left) * 1000 / whole; 1000 for nothing to fetch. The figures may
    // come from an edited list file, so a left above the whole reads 0 and a
    // negative left reads 1000 rather than a wrapped value.
    static std::int32_t progress_permille(std::int64_t whole, std::int64_t left);

    // Percent: uploaded * 100 over the useful download (downloaded minus
    // rubbish and discarded) when that is positive, else over the size when it
    // is not 0, else 0. Clamped to the int32 range.
    static std::int32_t share_ratio_percent(std::int64_t uploaded, std::int64_t downloaded,
                                            std::int64_t rubbish, std::int64_t discarded,
                                            std::uint64_t size);

    // bytes / seconds; 0 when seconds is not positive.
    static std::int32_t average_rate(std::int64_t bytes, std::int64_t seconds);
};

}  // namespace Core_BitTorrent
