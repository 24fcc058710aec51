// The detail (resume) file of a task: an XML document read into a real task
// that has loaded its torrent, the way a restart reads what the last run
// wrote (counters, dates, options, the bitfield and its piece-part file,
// trackers, web seeds, remembered peers).
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/common/xml_node.h"
#include "fuzz/bittorrent_host.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > INT_MAX) return 0;
    qv_fuzz::BitTorrentHost& host = qv_fuzz::BitTorrentHost::get();
    auto owner = host.make_sample_task();
    Core_Common::xml_node_t root;
    if (root.parse_memory(reinterpret_cast<const char*>(data), static_cast<int>(size))) {
        Core_BitTorrent::BitTorrentTask& task = qv_fuzz::BitTorrentHost::engine_of(*owner);
        if (task.task_detail_read(root, false)) {
            std::vector<Core_BitTorrent::task_file_t> files;
            owner->get_file_list(files);
            Core_BitTorrent::task_status_t status;
            owner->get_task_status(status);
        }
    }
    owner.reset();
    qv_fuzz::BitTorrentHost::pump();
    return 0;
}
