#pragma once
// The owner of a torrent share query client: it creates the wrapper with a
// back pointer to itself and receives each call's result.
#include "core/services/torrent_share_query_wrapper.h"

#include <memory>

namespace Core_P2SPClient {

class InterfaceTorrentShareQuery : public TorrentShareQueryCallback {
public:
    InterfaceTorrentShareQuery();
    // Drops the pending call, without a callback, and deletes the wrapper.
    virtual ~InterfaceTorrentShareQuery();
    InterfaceTorrentShareQuery(const InterfaceTorrentShareQuery&) = delete;
    InterfaceTorrentShareQuery& operator=(const InterfaceTorrentShareQuery&) = delete;

    TorrentShareQueryWrapper& torrent_share_query() { return *wrapper_; }

private:
    std::unique_ptr<TorrentShareQueryWrapper> wrapper_;
};

}  // namespace Core_P2SPClient
