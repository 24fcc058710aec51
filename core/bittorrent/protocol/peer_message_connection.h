#pragma once
// What the peer wire message layer needs of a peer connection: the send path
// (plain or encrypted, deferred or flushed) and what the remote handshake
// told about the peer. The handshake layer's per-connection object is one.
#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

struct peer_capabilities_t {
    bool same_family = false;
    bool authenticated = false;
    bool peer_exchange = false;
    bool rate_report = false;
    bool text_message = false;
    bool message_b0 = false;
    bool requests_survive_choke = false;
    bool extension_protocol = false;
    bool dht = false;
};

// The state of the own family's private messages on one connection; all
// clear for other clients.
struct family_flags_t {
    bool peer_list_exchange = false;  // 0xA1/0xA2
    bool challenge_sent = false;
    bool total_size_check = false;    // 0xAC
    bool rate_report = false;         // 0xAD
    bool text_message = false;        // 0xAE
    bool message_af = false;          // long padding asked for
    bool message_b0 = false;
    bool requests_survive_choke = false;  // 0xC0
    bool challenge_answered = false;
    bool response_checked = false;
    bool authenticated = false;
};

class PeerMessageConnection {
public:
    virtual ~PeerMessageConnection() = default;
    // A deferred write waits in the send buffer and goes out with the next
    // write without defer. The caller's buffer is never changed.
    virtual void send(const char* data, std::uint32_t length, bool defer) = 0;
    virtual peer_capabilities_t get_capabilities() const = 0;

    virtual family_flags_t& family_flags() = 0;
    // Our challenge nonce, kept until the response is checked.
    virtual std::vector<std::uint8_t>& family_nonce() = 0;
    virtual bool is_incoming() const = 0;
    // 0 plain, 1 encrypted with short padding, 2 with long padding.
    virtual std::uint8_t encryption_level() const = 0;
    // 20 bytes each.
    virtual const std::uint8_t* remote_peer_id() const = 0;
    virtual const std::uint8_t* task_info_hash() const = 0;
};

}  // namespace Core_BitTorrent
