#pragma once
// One connection's side of the metadata exchange (ut_metadata): answering
// the peer's requests for pieces of our "info" dictionary within a budget,
// and fetching the dictionary from the peer piece by piece while the task
// has none, checked against the info hash before it is handed on. GUI
// thread only.
#include "core/bittorrent/protocol/peer_message_connection.h"
#include "core/bittorrent/protocol/peer_message_handler.h"

#include <cstdint>
#include <string>

namespace Core_BitTorrent {

class MetadataExchange {
public:
    // Larger announced metadata is never fetched.
    static constexpr std::uint64_t max_fetch_size = 10485760;

    enum data_result_enum {
        data_close,     // the message breaks the exchange: close the connection
        data_ignored,   // nothing was awaited from this peer
        data_more,      // stored; the next piece was requested
        data_complete,  // the whole dictionary is in `metadata` and matches the info hash
        data_mismatch,  // assembled, but its SHA-1 is not the info hash: dropped
    };

    // The size from the peer's extended handshake; the first one stays.
    void set_announced_size(std::uint64_t size);
    std::uint64_t announced_size() const { return announced_size_; }

    // Answers a request: the piece while we have the dictionary, the piece
    // exists and this peer asked no more than 2 × pieces + 5 times; a reject
    // otherwise. metadata: our "info" dictionary, null while we have none.
    void on_request(PeerMessageConnection& connection, std::uint8_t their_id, std::uint32_t piece,
                    const std::string* metadata);

    // Starts fetching (piece 0) when the size is known and not above the
    // limit; false when it does not start. The caller decides whether the
    // task fetches its metadata and whether this peer is the one to ask.
    bool start(PeerMessageConnection& connection, std::uint8_t their_id);
    bool fetching() const { return fetching_; }

    // A data message of the peer. metadata receives the dictionary on
    // data_complete.
    data_result_enum on_data(PeerMessageConnection& connection, std::uint8_t their_id,
                             const metadata_message_t& message, const std::uint8_t* info_hash,
                             std::string& metadata);

private:
    std::uint64_t announced_size_ = 0;
    std::uint32_t requests_ = 0;
    bool fetching_ = false;
    bool given_up_ = false;
    std::uint32_t awaited_piece_ = 0;
    std::string buffer_;
};

}  // namespace Core_BitTorrent
