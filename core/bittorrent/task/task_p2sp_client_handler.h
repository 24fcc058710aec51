#pragma once
// What a BitTorrent task asks of its P2SP client (the extra HTTP and UDP
// sources and the share services); the client also takes the task's web
// seeds as sources. Created through its replaceable factory below; a task
// without a client skips everything it would ask of one.
#include "core/bittorrent/task/task_part_factory.h"
#include "core/bittorrent/task/web_seed_source_handler.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Core_BitTorrent {

class TaskP2SPClientHandler : public task_part_factory<TaskP2SPClientHandler>, public WebSeedSourceHandler {
public:
    virtual ~TaskP2SPClientHandler() = default;

    // Clears the two per-run flags of the mirror and share queries.
    virtual void clear_run_query_flags() = 0;
    // Drops every source; force also deletes the sources at once.
    virtual void stop_all_sources(bool force) = 0;
    virtual void p2sp_start_auto() = 0;
    virtual void p2sp_stop_auto() = 0;
    virtual void torrent_share_query() = 0;
    virtual void torrent_share_submit() = 0;
    virtual void mirror_query_cancel() = 0;
    virtual void http_share_cancel() = 0;
    // These files are complete: their extra sources stop.
    virtual void stop_file_sources(const std::vector<std::int32_t>& files) = 0;
    virtual void schedule_reconnect() = 0;
    // The torrent-share query is still due ("TorrentQueryNeeded").
    virtual bool torrent_query_needed() const = 0;
    virtual void set_torrent_query_needed(bool needed) = 0;

};

}  // namespace Core_BitTorrent
