#pragma once
// The protocol side of one BitTorrent peer connection, outgoing or incoming:
// decides whether the connection is plain or runs the message stream
// encryption, exchanges the 68-byte BitTorrent handshake, reads the remote
// capabilities from its reserved bytes, attaches an incoming connection to
// its task and a new peer, and then hands every further byte to the peer's
// message framing. It also owns the keep-alive timer and the send path
// (plain or RC4). GUI thread only.
#include "core/bittorrent/protocol/bittorrent_protocol_dh_encryption.h"
#include "core/bittorrent/protocol/handshake_peer_handler.h"
#include "core/bittorrent/protocol/peer_message_connection.h"
#include "core/common/pool_allocate_fast.h"
#include "core/common/pool_block.h"
#include "core/common/timer_queue.h"
#include "core/network/wire_records.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_BitTorrent {

class BitTorrentProtocolHandshake
    : public Core_Common::pool_allocate_fast<BitTorrentProtocolHandshake, 32, 4096>,
      public PeerMessageConnection,
      public DHEncryptionConnectionHandler {
public:
    enum receive_state_enum : std::uint8_t {
        expect_header = 0,
        expect_reserved = 1,
        expect_info_hash = 2,
        expect_peer_id = 3,
        handshake_complete = 5,
        handshake_rejected = 255,
    };
    enum peer_kind_enum : std::uint8_t { kind_unknown = 0, kind_other = 1, kind_family = 2 };

    static constexpr std::size_t handshake_bytes = 68;
    static constexpr const char* keepalive_timer_name = "BitTorrentProtocol::keepalive";
    // Below the sockets' 60-second idle time-out, so that a quiet but live
    // connection is not closed just before its keep-alive goes out.
    static constexpr std::int32_t keepalive_seconds = 45;

    // The 20 bytes every handshake starts with: 19, "BitTorrent protocol".
    static const std::uint8_t protocol_header[20];

    // An outgoing connection for peer: encrypted when encryption_level is 1
    // (short padding) or 2 (long padding). The link is opened unless the wire
    // layer is stopped; null then (nothing is kept).
    static BitTorrentProtocolHandshake* connect(HandshakePeerHandler* peer, const std::string& host,
                                                std::uint16_t port, std::uint8_t encryption_level);
    // An incoming connection on a claimed link.
    static BitTorrentProtocolHandshake* create_incoming(Core_Wire::WireLinkLayer* link, std::uint32_t ip,
                                                        std::uint16_t port);

    // The wire layer's events of the link.
    void on_wire_connected(Core_Wire::WireLinkLayer* link);
    void on_wire_connect_failed(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error);
    // Bytes consumed, or -1 to close the link.
    std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                  std::uint32_t fresh);
    void on_wire_sent(Core_Wire::WireLinkLayer* link);
    // The link is gone: the peer hears of it, then this object is released.
    void on_wire_close(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error);

    // The peer drops the connection: the link is closed without further
    // events and this object is released (after the current event, when
    // called from within one). The peer hears nothing more.
    void close();

    // Sends the BitTorrent handshake once (or, while the encryption is not
    // established, our public key).
    void handshake_send() override;
    // Sends bytes, encrypted once the encryption is established; the
    // caller's buffer is never changed. An immediate send puts the
    // keep-alive off.
    void send(const char* data, std::uint32_t length, bool defer) override;
    // Sends bytes as they are.
    void send_raw(const std::uint8_t* data, std::size_t length) override;

    peer_capabilities_t get_capabilities() const override;
    // The link's own send limit in bytes per second (0: none); 0 without a
    // link.
    void set_send_limit(std::uint32_t bytes_per_second);
    std::uint32_t send_limit() const;
    // The link's rates and byte totals; all zero without a link.
    Core_Wire::wire_stat_t transfer_stat() const;
    // The socket layer's status text of the link, when it has a socket.
    void write_socket_status(std::ostream& out) const;

    bool is_incoming() const override { return incoming_; }
    // The info hash of the attached peer's task; zeros while none is attached.
    const std::uint8_t* task_info_hash() const override;
    std::uint8_t receive_state() const { return receive_state_; }
    std::uint8_t peer_kind() const { return peer_kind_; }
    bool handshake_sent() const { return handshake_sent_; }
    // 0 plain, 1 short padding ("*DHE*"), 2 long padding ("*DHEv2*").
    std::uint8_t encryption_level() const override;
    const BitTorrentProtocolDHEncryption* encryption() const { return encryption_.get(); }
    HandshakePeerHandler* peer() const { return peer_; }
    // Attaches the peer of an incoming connection (the task's pool does it).
    void attach_peer(HandshakePeerHandler* peer) { peer_ = peer; }
    const std::uint8_t* remote_peer_id() const override { return remote_peer_id_; }
    std::uint32_t remote_ip() const { return remote_ip_; }
    std::uint16_t remote_port() const { return remote_port_; }

    // Flags of the own client family's messages, kept here for the framing.
    family_flags_t& family_flags() override { return family_; }
    std::vector<std::uint8_t>& family_nonce() override { return challenge_nonce_; }

private:
    BitTorrentProtocolHandshake(Core_Wire::WireLinkLayer* link, bool incoming);
    ~BitTorrentProtocolHandshake() override;

    // Deletes the encryption, the nonce and the keep-alive timer with the object.
    void release();
    // Reads the remote handshake from data[consumed, total).
    void handshake_receive(const std::uint8_t* data, std::uint32_t& consumed, std::uint32_t total);
    void read_reserved(const std::uint8_t* reserved);
    // The completed handshake reaches the peer.
    void complete();
    void arm_keepalive();
    void send_keepalive();
    std::int32_t receive(std::uint8_t* data, std::uint32_t length);

    family_flags_t family_;
    std::vector<std::uint8_t> challenge_nonce_;
    Core_Common::timer_handle keepalive_;
    HandshakePeerHandler* peer_ = nullptr;
    Core_Wire::WireLinkLayer* link_ = nullptr;
    std::uint8_t receive_state_ = expect_header;
    bool handshake_sent_ = false;
    std::uint8_t peer_kind_ = kind_unknown;
    bool extension_protocol_ = false;
    bool dht_ = false;
    bool first_bytes_decided_ = false;
    bool incoming_;
    std::unique_ptr<BitTorrentProtocolDHEncryption> encryption_;
    // The incoming handshake's info hash, until the peer is attached.
    std::uint8_t remote_info_hash_[20] = {};
    std::uint8_t remote_peer_id_[20] = {};
    std::uint32_t remote_ip_ = 0;
    std::uint16_t remote_port_ = 0;
    // Bytes at the start of the next offer that are decrypted already.
    std::uint32_t decrypted_ahead_ = 0;
    // Encrypted sends go out from this copy, reused between sends.
    Core_Common::pool_block send_block_{"DHE_send", 0};
    // A close asked for from within an event waits for its end.
    bool in_event_ = false;
    bool release_pending_ = false;
};

}  // namespace Core_BitTorrent
