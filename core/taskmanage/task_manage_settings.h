#pragma once
// The task manager's public configuration: queue limits, automatic start and
// stop, and where the task list and the tasks' .torrent copies live. Created
// with these defaults by the module's initialise; the host may change fields
// afterwards.
#include <cstdint>
#include <string>

namespace Core_TaskManage {

struct task_manage_settings_t {
    // Automatic stop: share ratio in percent a seeding task must reach.
    std::uint32_t share_ratio_limit = 100;
    // Automatic stop: number of seeds the task must see.
    std::uint16_t seed_count_limit = 1;
    // Automatic stop: minutes the task must have seeded.
    std::uint32_t seeding_minutes = 10;
    // Running Download (HTTP/FTP) tasks; 0 = no limit.
    std::uint32_t max_running_downloads = 0;
    // Running, unfinished BitTorrent tasks that have their metadata; 0 = no limit.
    std::uint32_t max_downloading_torrents = 0;
    // Running, finished BitTorrent tasks; 0 = no limit.
    std::uint32_t max_seeding_torrents = 0;
    // Automatic start: total receive rate (bytes/s) below which one waiting
    // task is started; 0 never triggers.
    std::uint32_t auto_start_rate = 0;
    bool auto_stop_seeding = false;
    // Carried with their defaults; nothing reads them.
    bool flag1 = true;
    bool flag2 = false;
    bool flag3 = true;
    // Full path of the task-list file; empty = no list is written.
    std::wstring task_list_path;
    // Folder of every task's .torrent copy and detail file.
    std::wstring torrent_folder;
};

}  // namespace Core_TaskManage
