#pragma once
// Where the torrent share query client (TorrentShareQueryWrapper) delivers
// each call's result. Its owner, InterfaceTorrentShareQuery, implements it and
// makes the wrapper with a back pointer to itself; kept apart from the owner
// so the wrapper need not include it.
namespace Core_P2SPClient {

struct torrent_share_query_result_t;

class TorrentShareQueryCallback {
public:
    // Once per call, success or failure.
    virtual void on_torrent_share_query_result(const torrent_share_query_result_t& result) = 0;

protected:
    ~TorrentShareQueryCallback() = default;
};

}  // namespace Core_P2SPClient
