#pragma once
// What the runs of one BitTorrent task counted: the bytes of the runs
// before the current one by source and kind, and the seconds of the current
// (or last) run and of those before it. The task owns them
// (BitTorrentTask::totals), adds a run's counters when it ends and keeps
// them in its detail file.
#include <cstdint>

namespace Core_BitTorrent {

struct task_totals_t {
    std::uint64_t download_bytes = 0;
    std::uint64_t upload_bytes = 0;
    std::uint64_t data_download = 0;
    std::uint64_t data_upload = 0;
    std::uint64_t download_error_bytes = 0;
    std::uint64_t download_discard_bytes = 0;
    std::uint64_t p2sp_download = 0;
    std::uint64_t vip_download = 0;
    std::uint64_t webseed_download = 0;
    std::uint64_t emule_download = 0;
    std::uint64_t emule_upload = 0;

    // Seconds of the current (or, in STOP, the last) run, and of the runs
    // before it.
    std::uint32_t run_download_seconds = 0;
    std::uint32_t run_seconds = 0;
    std::uint32_t total_seconds = 0;           // "ElapsedTime"
    std::uint32_t total_download_seconds = 0;  // "ElapsedTimeDl"
};

}  // namespace Core_BitTorrent
