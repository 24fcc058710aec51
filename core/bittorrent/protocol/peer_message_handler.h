#pragma once
// How the peer wire message layer hands what it read to the peer object:
// every message has been framed and its layout checked before it arrives
// here. A false result closes the connection. GUI thread only.
#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

// The extension protocol's handshake dictionary as far as it is used; the
// "has_" flags tell which keys were present with a usable value.
struct extended_handshake_t {
    bool has_listen_port = false;
    std::uint16_t listen_port = 0;  // "p", only when within 1..65535
    bool has_your_ip = false;
    std::uint32_t your_ip = 0;  // "yourip" of exactly 4 bytes, network order
    bool has_metadata_size = false;
    std::uint64_t metadata_size = 0;
    std::uint8_t ut_metadata_id = 0;  // "m" -> "ut_metadata"; 0 = not offered
    std::uint8_t ut_pex_id = 0;       // "m" -> "ut_pex"; 0 = not offered
    bool has_request_queue = false;
    std::uint32_t request_queue = 0;  // "reqq", only when 1 or more
};

enum metadata_msg_type_enum : std::int32_t { metadata_request = 0, metadata_data = 1, metadata_reject = 2 };

struct metadata_message_t {
    metadata_msg_type_enum msg_type = metadata_request;
    std::uint32_t piece = 0;
    std::uint64_t total_size = 0;  // data messages only (always present there)
    const std::uint8_t* data = nullptr;  // the raw bytes after the dictionary
    std::uint32_t data_length = 0;
};

// One address of a peer exchange: IPv4 and port as on the wire (network order
// IPv4, host-order port).
struct pex_peer_t {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    std::uint8_t flags = 0;
    friend bool operator==(const pex_peer_t&, const pex_peer_t&) = default;
};

// One entry of the own family's peer list: peer id, IPv4 (network order)
// and port.
struct family_peer_entry_t {
    std::uint8_t peer_id[20] = {};
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
};

// The own family's rate report: figures as the sender chose to report them.
struct family_rate_report_t {
    std::uint32_t upload_rate = 0;
    std::uint32_t download_rate = 0;  // bytes/s
    std::uint64_t uploaded = 0;
    std::uint64_t downloaded = 0;  // bytes
};

class PeerMessageHandler {
public:
    virtual ~PeerMessageHandler() = default;

    virtual bool on_choke() = 0;
    virtual bool on_unchoke() = 0;
    virtual bool on_interested() = 0;
    virtual bool on_not_interested() = 0;
    virtual bool on_have(std::uint32_t index) = 0;
    // At least one byte.
    virtual bool on_bitfield(const std::uint8_t* bits, std::uint32_t length) = 0;
    virtual bool on_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length) = 0;
    virtual bool on_cancel(std::uint32_t index, std::uint32_t begin, std::uint32_t length) = 0;
    // A piece message without a block: the sender does not have that piece.
    virtual bool on_piece_refused(std::uint32_t index) = 0;
    // At least one byte of block.
    virtual bool on_block(std::uint32_t index, std::uint32_t begin, const std::uint8_t* data,
                          std::uint32_t length) = 0;

    // Extension protocol, read from our local extended ids.
    virtual bool on_extended_handshake(const extended_handshake_t& handshake) = 0;
    virtual bool on_metadata_message(const metadata_message_t& message) = 0;
    // Only addresses with an IPv4 and a port that are not 0.
    virtual bool on_pex_message(const std::vector<pex_peer_t>& added) = 0;

    // The own family's messages, from a peer of the family only.
    // The task is not private and exchanges peers.
    virtual bool peer_exchange_allowed() const = 0;
    // The download's total size in bytes; 0 while not known.
    virtual std::uint64_t task_total_size() const = 0;
    virtual std::uint16_t listen_port() const = 0;
    // The task's connected peers whose connections are outgoing, in
    // connection order, for our 0xA2 list.
    virtual std::vector<family_peer_entry_t> family_peer_list_entries() = 0;
    // A 0xA2 list; its first entry describes the sender.
    virtual bool on_family_peer_list(const std::vector<family_peer_entry_t>& entries) = 0;
    // The peer answered our challenge correctly.
    virtual void on_family_authenticated() = 0;
    // The peer's download has another size: it is forgotten for a while; the
    // connection closes.
    virtual void on_family_size_mismatch() = 0;
    virtual void on_family_rate_report(const family_rate_report_t& report) = 0;
    // The peer asks to be reached again with long padding.
    virtual void on_long_padding_wanted() = 0;
};

}  // namespace Core_BitTorrent
