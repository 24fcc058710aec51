#pragma once
// What a BitTorrent task is: the snapshot that the task list, the views and
// the remote panel read. The engine fills it from the torrent; a task whose
// engine is not loaded fills it from its cached record.
#include "core/common/byte_values.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace Core_BitTorrent {

struct task_info_t {
    Core_Common::sha1_hash_t info_hash;
    std::wstring torrent_path;
    std::int32_t code_page = 0;
    std::int32_t engine_figure1 = 0;
    boost::posix_time::ptime torrent_creation_date;  // not-a-date-time by default
    std::string creator;
    std::array<bool, 3> engine_flags{};
    bool flag = false;
    // The last of the five option flags is "anonymous".
    std::array<bool, 5> option_flags{};
    std::array<bool, 2> further_flags{};
    boost::posix_time::ptime create_date;
    boost::posix_time::ptime finish_date;
    std::wstring detail_path;
    std::wstring save_folder;
    std::wstring save_name;
    std::wstring torrent_name;
    std::wstring display_name;
    std::int32_t stand_alone = 0;  // a single-file torrent
    std::wstring comment;
    std::int32_t engine_figure2 = 0;
    std::wstring publisher;
    std::string publisher_url;
    std::uint64_t total_size = 0;
    std::int32_t piece_length = 0;
    std::int32_t piece_count = 0;
    bool own_rate_limits = false;
    std::array<std::int32_t, 3> rate_figures{};

    bool anonymous() const { return option_flags[4]; }
};

}  // namespace Core_BitTorrent
