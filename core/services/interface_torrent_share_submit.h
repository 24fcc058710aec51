#pragma once
// The owner of a torrent share submit client: it creates the wrapper with a
// back pointer to itself and receives each call's result.
#include "core/services/torrent_share_submit_wrapper.h"

#include <memory>

namespace Core_P2SPClient {

class InterfaceTorrentShareSubmit : public TorrentShareSubmitCallback {
public:
    InterfaceTorrentShareSubmit();
    // Drops the pending call, without a callback, and deletes the wrapper.
    virtual ~InterfaceTorrentShareSubmit();
    InterfaceTorrentShareSubmit(const InterfaceTorrentShareSubmit&) = delete;
    InterfaceTorrentShareSubmit& operator=(const InterfaceTorrentShareSubmit&) = delete;

    TorrentShareSubmitWrapper& torrent_share_submit() { return *wrapper_; }

private:
    std::unique_ptr<TorrentShareSubmitWrapper> wrapper_;
};

}  // namespace Core_P2SPClient
