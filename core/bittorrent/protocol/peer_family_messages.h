#pragma once
// The private messages two clients of our own family exchange once both set
// the family marker in their handshakes: a capability list (0xA0), a peer
// list request and answer with peer ids (0xA1, 0xA2), a challenge and its
// response (0xA3, 0xA4) that authenticate the peer, a total-size check
// (0xAC), a rate report (0xAD) and two text messages (0xAE, 0xB0). From any
// other client they are ignored. GUI thread only.
#include "core/bittorrent/protocol/peer_message_connection.h"
#include "core/bittorrent/protocol/peer_message_handler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

enum family_message_id_enum : std::uint8_t {
    family_capabilities = 0xA0,
    family_peer_list_request = 0xA1,
    family_peer_list = 0xA2,
    family_challenge = 0xA3,
    family_response = 0xA4,
    family_total_size = 0xAC,
    family_rate_report = 0xAD,
    family_text = 0xAE,
    family_long_padding = 0xAF,
    family_text_b0 = 0xB0,
    family_requests_survive_choke = 0xC0,
};

constexpr std::uint32_t family_peer_entry_size = 28;

// The private messages' ids: anything else is no family message.
bool is_family_message(std::uint8_t id);

// One message from a peer; false to close. Ignored unless the peer is of our
// family.
bool dispatch_family_message(PeerMessageHandler& peer, std::uint8_t id, const std::uint8_t* payload,
                             std::uint32_t length, PeerMessageConnection& connection);

// The challenge passwords: the 9 fixed bytes, then the challenger's peer id,
// the info hash and the answering side's peer id.
std::string family_challenge_password(const std::uint8_t* challenger_id, const std::uint8_t* info_hash,
                                      const std::uint8_t* responder_id);

// A0 A1 A2 AD AE B0 C0 A3 A4, then AF while encryption is not off, then AC
// when the total size is known.
void send_capability_list(PeerMessageConnection& connection, bool total_size_known);
// Queued without flushing. maximum 0: no limit.
void send_peer_list_request(PeerMessageConnection& connection, std::uint32_t maximum);
void send_peer_list(PeerMessageConnection& connection, const std::vector<family_peer_entry_t>& entries);
// A fresh nonce of 20 to 99 random bytes, kept on the connection.
void send_challenge(PeerMessageConnection& connection);
// Queued without flushing.
void send_total_size(PeerMessageConnection& connection, std::uint64_t total_size);
void send_rate_report(PeerMessageConnection& connection, const family_rate_report_t& report);
// The figures we report: the measured rates and totals of this peer, the
// upload ones raised (upload rate 2 × rate + 102400; uploaded 2 × (bytes +
// 52428800)).
family_rate_report_t make_rate_report(std::uint32_t download_rate, std::uint32_t upload_rate,
                                      std::uint64_t downloaded, std::uint64_t uploaded);
// Our 0xA2 list: our own entry (IPv4 0, our listening port, our peer id)
// first, then the peer's connected outgoing peers; nothing for a task that
// does not exchange peers. Limited to 1 + (r mod 4) entries for a peer not
// authenticated while authentication is on, else to maximum (0 = none).
void send_family_peer_list(PeerMessageConnection& connection, PeerMessageHandler& peer, std::uint32_t maximum);

}  // namespace Core_BitTorrent
