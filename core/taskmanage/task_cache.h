#pragma once
// What a BitTorrent task keeps of itself while its engine is not loaded: the
// figures the list, the views and the snapshots need, filled from the task
// list or from the engine when it is unloaded.
#include "core/bittorrent/task/task_link.h"
#include "core/common/byte_values.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace Core_TaskManage {

struct task_cache_t {
    Core_Common::sha1_hash_t info_hash;
    std::wstring torrent_path;
    std::wstring detail_path;
    std::wstring save_folder;
    std::wstring save_name;
    boost::posix_time::ptime create_date;  // not-a-date-time when unset
    boost::posix_time::ptime finish_date;
    std::wstring description;
    std::wstring publisher;
    std::string publisher_url;
    std::uint64_t size = 0;
    std::uint64_t selected_size = 0;
    std::uint64_t bytes_left = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t rubbish = 0;
    std::uint64_t discarded = 0;
    std::int32_t preview_state = 0;
    bool stand_alone = false;  // a single-file torrent
    bool anonymous = false;
    Core_BitTorrent::task_link_t link;

    bool has_metadata() const { return link.has_metadata(); }
};

}  // namespace Core_TaskManage
