#pragma once
// Where the torrent share submit client (TorrentShareSubmitWrapper) delivers
// each call's result. Its owner, InterfaceTorrentShareSubmit, implements it
// and makes the wrapper with a back pointer to itself; kept apart from the
// owner so the wrapper need not include it.
#include "core/services/p2sp_result.h"

namespace Core_P2SPClient {

class TorrentShareSubmitCallback {
public:
    // Once per call, success or failure.
    virtual void on_torrent_share_submit_result(const p2sp_result_t& result) = 0;

protected:
    ~TorrentShareSubmitCallback() = default;
};

}  // namespace Core_P2SPClient
