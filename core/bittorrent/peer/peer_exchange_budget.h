#pragma once
// What one connection may add to its task's candidate addresses by peer
// exchange (ut_pex messages and the own family's peer lists alike): a
// bounded number of addresses from each message and per minute, and a bound
// on the messages themselves; a peer that sends more messages floods and is
// disconnected. Every listed address costs work on the GUI thread (a search
// of the task's lists), and a peer is free to send hundreds of messages a
// second. Owned by the peer object; GUI thread only.
#include "core/bittorrent/protocol/peer_extension_messages.h"

#include <cstddef>
#include <cstdint>

namespace Core_BitTorrent {

class PeerExchangeBudget {
public:
    // What the message layer reads of one message (see pex_added_max).
    static constexpr std::size_t addresses_per_message = pex_added_max;
    // Clients send one message a minute. The full list right after the
    // handshake, the first timed one and an own-family answer to our
    // request may come within the same minute: four in any minute are
    // taken, a fifth within it is a flood.
    static constexpr std::size_t messages_per_minute = 4;
    // Two full messages' worth a minute: an honest peer lists at most 50
    // new addresses a minute, the handshake's full list and the first
    // delta together at most 100.
    static constexpr std::size_t addresses_per_minute = 100;
    static constexpr std::int64_t minute_ms = 60000;

    // A message listing `listed` addresses arrived at `now_ms` (core
    // clock): false when it floods (the peer is to be disconnected); else
    // `taken` is how many of its first addresses may be used.
    bool admit(std::int64_t now_ms, std::size_t listed, std::size_t& taken);

    // Addresses taken in the current minute (for the tests' and the
    // display's reader).
    std::size_t taken_this_minute() const { return taken_in_minute_; }

private:
    // Arrival times of the last messages, a ring; `seen_` counts up to its
    // size.
    std::int64_t arrivals_[messages_per_minute] = {};
    std::size_t next_ = 0;
    std::size_t seen_ = 0;
    bool minute_started_ = false;
    std::int64_t minute_start_ = 0;
    std::size_t taken_in_minute_ = 0;
};

}  // namespace Core_BitTorrent
