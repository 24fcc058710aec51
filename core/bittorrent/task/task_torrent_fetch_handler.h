#pragma once
// What a BitTorrent task known only by its link asks of the fetch of its
// .torrent: start, stop and the link record it works from. Created through
// its replaceable factory when the owner asks for a fetch; without a
// factory no fetch exists and the task behaves as one with its metadata.
#include "core/bittorrent/task/task_part_factory.h"
#include "core/bittorrent/task/task_link.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Core_BitTorrent {

class TaskTorrentFetchHandler : public task_part_factory<TaskTorrentFetchHandler> {
public:
    virtual ~TaskTorrentFetchHandler() = default;

    virtual void start() = 0;
    virtual void stop() = 0;
    // The link record (info hash, trackers, name, size, fetch flag).
    virtual task_link_t& link() = 0;
    // An own-family peer connected: ask it for the .torrent (IPv4 address in
    // network order).
    virtual void request_from_peer(std::uint32_t ip, std::uint16_t port) = 0;
    // The verified "info" dictionary arrived through the metadata exchange.
    virtual void on_metadata_received(const std::string& info) = 0;

};

}  // namespace Core_BitTorrent
