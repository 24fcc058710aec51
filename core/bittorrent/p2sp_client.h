#pragma once
// What every extra source of a file (an HTTP mirror, a web seed or a UDP
// source of the product's own family) shares: its owner list and the range
// of the torrent it is fetching now. The source kinds derive from it and
// give the operations the file's list and the piece manager use on any of
// them. GUI thread.
#include "core/common/message_sender.h"

#include <cstdint>

namespace Core_BitTorrent {

class P2spClientList;

class P2spClient {
public:
    explicit P2spClient(P2spClientList& list) : list_(list) {}
    virtual ~P2spClient() = default;
    P2spClient(const P2spClient&) = delete;
    P2spClient& operator=(const P2spClient&) = delete;

    P2spClientList& list() const { return list_; }

    // Connecting to its server or fetching a range.
    virtual bool is_active() const = 0;
    // Ends the current request; duplicate: the range arrived from elsewhere.
    virtual void download_finish(bool duplicate) = 0;
    // Asks the piece manager for the next range and requests it; report:
    // tell the task's extra-source client when none is left.
    virtual bool download_one_piece(bool report) = 0;

    // The current range: first byte in the torrent and length (0: none).
    std::uint64_t range_offset = 0;
    std::uint32_t range_length = 0;
    std::int32_t range_piece = -1;
    bool transferring = false;
    // Posts the source's deferred work to the GUI thread; what is still
    // waiting is dropped with the source.
    Core_Common::message_sender sender;

private:
    P2spClientList& list_;
};

}  // namespace Core_BitTorrent
