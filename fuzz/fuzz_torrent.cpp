// Torrent interpretation: the bytes of a .torrent loaded into a real task
// (names, paths, lengths, piece data, trackers, descriptive fields) and the
// task's file list and snapshots read back, as the program does for every
// torrent a user or a web page hands it.
#include "fuzz/bittorrent_host.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv_fuzz::BitTorrentHost& host = qv_fuzz::BitTorrentHost::get();
    host.fresh_folder();
    bool loaded = false;
    auto owner = host.make_task(std::string(reinterpret_cast<const char*>(data), size), loaded);
    if (loaded) {
        std::vector<Core_BitTorrent::task_file_t> files;
        owner->get_file_list(files);
        Core_BitTorrent::task_info_t info;
        owner->get_task_info(info);
        Core_BitTorrent::task_status_t status;
        owner->get_task_status(status);
        Core_BitTorrent::task_tracker_tiers_rows_t tiers;
        owner->get_tracker_list(tiers);
    }
    owner.reset();
    qv_fuzz::BitTorrentHost::pump();
    return 0;
}
