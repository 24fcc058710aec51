/*
 * Runs the private exchange between two clients of the same family, reading the peer's messages
 * and writing ours. The peer's capability list sets the flags in family_flags() that later
 * messages are checked against, so a list request, size check, rate report or text that was not
 * announced closes the connection. The same list starts our challenge, peer list request and size
 * check. Flags and nonce live on the connection, while results go to the PeerMessageHandler. A
 * correct response sets authenticated, which rate reports need and which lifts the random cut on
 * our peer list.
 */
#include "core/bittorrent/protocol/peer_family_messages.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/bittorrent/protocol/peer_wire_writer.h"
#include "core/common/byte_values.h"
#include "core/common/password_cipher.h"
#include "core/common/random_source.h"

#include <cstring>

namespace Core_BitTorrent {
namespace {

using Core_Common::bytes_of;
using Core_Common::read_be32;
using Core_Common::read_be64;

// Opens every challenge password. Both ends must hold the same nine bytes, or neither can verify
// the other's response.
const std::uint8_t challenge_key[9] = {0x4e, 0x91, 0xc7, 0x2a, 0x6d, 0xb3, 0x08, 0xf5, 0x1c};

// Both list messages open with these two fields: 0 and the entry size.
bool has_list_prefix(const std::uint8_t* payload) {
    // Reads eight bytes without a length check, so callers must have made sure that the payload
    // holds them.
    return read_be32(payload) == 0 && read_be32(payload + 4) == family_peer_entry_size;
}

void send_body(PeerMessageConnection& connection, std::uint8_t id, const std::string& body, bool defer) {
    // The length comes from size(), so zero bytes inside the body are sent like any others. The
    // body goes out as part 1 and there is no part 2.
    send_peer_message(static_cast<std::uint32_t>(body.size()), 0, connection, id, body.data(), defer, nullptr);
}

// The capability list names each message once; what it offers sets our
// flags and opens the exchanges both sides support.
bool read_capabilities(PeerMessageHandler& peer, const std::uint8_t* ids, std::uint32_t length,
                       PeerMessageConnection& connection) {
    // Indexed by the id byte, so the order of the list and repeated ids make no difference and no
    // id can fall outside the table. A list that does not name 0xA0 itself, an empty one included,
    // closes the connection.
    bool listed[256] = {};
    for (std::uint32_t i = 0; i < length; ++i) listed[ids[i]] = true;
    if (!listed[family_capabilities]) return false;
    family_flags_t& flags = connection.family_flags();
    // Needs both ids, since a challenge is of use only to a peer that can also answer it.
    // challenge_sent keeps a repeated list from replacing the nonce while a response to the first
    // one may be on its way.
    if (listed[family_challenge] && listed[family_response] && !flags.challenge_sent) send_challenge(connection);
    if (listed[family_peer_list_request] && listed[family_peer_list]) {
        // Set even when this task may not exchange peers: a request from the peer is then accepted
        // and left without an answer instead of closing the connection.
        flags.peer_list_exchange = true;
        if (peer.peer_exchange_allowed()) send_peer_list_request(connection, 0);
    }
    if (listed[family_total_size]) {
        flags.total_size_check = true;
        // A size of 0 means not known yet, so nothing is sent, but the flag above still lets the
        // peer's own size message in.
        if (const std::uint64_t size = peer.task_total_size()) send_total_size(connection, size);
    }
    if (listed[family_rate_report]) flags.rate_report = true;
    if (listed[family_text]) flags.text_message = true;
    if (listed[family_text_b0]) flags.message_b0 = true;
    if (listed[family_requests_survive_choke]) flags.requests_survive_choke = true;
    if (listed[family_long_padding]) {
        flags.message_af = true;
        // Asks for a new connection only where we made this one and it is below level 2, the level
        // that already has long padding.
        if (global_options().bt.encryption != 0 && !connection.is_incoming() && connection.encryption_level() < 2)
            peer.on_long_padding_wanted();
    }
    return true;
}

bool read_peer_list(PeerMessageHandler& peer, const std::uint8_t* payload, std::uint32_t length) {
    std::vector<family_peer_entry_t> entries;
    // The caller guarantees length >= 8, which keeps the unsigned length - at from wrapping. With
    // length 70, entries are read at 8 (62 bytes left) and 36 (34 left); at 64 only 6 are left, so
    // the loop ends with two entries and the tail is ignored. Entries beyond pex_added_max are
    // dropped too.
    for (std::uint32_t at = 8; length - at >= family_peer_entry_size && entries.size() < pex_added_max;
         at += family_peer_entry_size) {
        const std::uint8_t* e = payload + at;
        family_peer_entry_t entry;
        std::memcpy(entry.peer_id, e, 20);
        // The address stays in network order and is copied raw, while the port is turned into host
        // order: bytes 0x1A 0xE1 give 6881. The last two bytes of the entry are not read.
        std::memcpy(&entry.ip, e + 20, 4);
        entry.port = static_cast<std::uint16_t>(e[24] << 8 | e[25]);
        entries.push_back(entry);
    }
    return peer.on_family_peer_list(entries);
}

}  // namespace

// 0xC0 is left out on purpose of the ranges: it is only named in a capability list and never
// arrives as a message of its own.
bool is_family_message(std::uint8_t id) { return (id >= 0xA0 && id <= 0xA4) || (id >= 0xAC && id <= 0xB0); }

std::string family_challenge_password(const std::uint8_t* challenger_id, const std::uint8_t* info_hash,
                                      const std::uint8_t* responder_id) {
    // Gives 69 bytes: 9 + 20 + 20 + 20. As the challenger's id comes before the responder's, the
    // two directions of one connection use different passwords.
    return bytes_of(challenge_key, sizeof challenge_key) + bytes_of(challenger_id, 20) + bytes_of(info_hash, 20) +
           bytes_of(responder_id, 20);
}

bool dispatch_family_message(PeerMessageHandler& peer, std::uint8_t id, const std::uint8_t* payload,
                             std::uint32_t length, PeerMessageConnection& connection) {
    if (!connection.get_capabilities().same_family) return true;
    family_flags_t& flags = connection.family_flags();
    switch (id) {
    case family_capabilities:
        return read_capabilities(peer, payload, length, connection);
    case family_peer_list_request:
        if (!flags.peer_list_exchange || length != 12) return false;
        // A request with another prefix is ignored and the connection stays open; only a wrong
        // length or a missing announcement closes it.
        if (has_list_prefix(payload)) send_family_peer_list(connection, peer, read_be32(payload + 8));
        return true;
    case family_peer_list:
        if (!flags.peer_list_exchange || length < 8) return false;
        return !has_list_prefix(payload) || read_peer_list(peer, payload, length);
    case family_challenge: {
        // Their challenge: answered once, with the nonce under the password
        // only we and they can make.
        if (!flags.challenge_sent || length < 3 || length > 200 || flags.challenge_answered) return false;
        // Set before encrypting, so a second challenge closes the connection even if the first
        // could not be answered.
        flags.challenge_answered = true;
        std::string nonce = bytes_of(payload + 2, length - 2);
        const std::string password =
            family_challenge_password(connection.remote_peer_id(), connection.task_info_hash(), current_peer_id());
        if (!Core_Common::encrypt_with_password(password, nonce)) return true;
        send_body(connection, family_response, std::string(2, '\0') + nonce, false);
        return true;
    }
    case family_response: {
        if (!flags.challenge_sent || length < 3 || length > 200 || flags.response_checked) return false;
        flags.response_checked = true;
        std::vector<std::uint8_t>& ours = connection.family_nonce();
        if (ours.empty()) return false;
        std::string answer = bytes_of(payload + 2, length - 2);
        const std::string password =
            family_challenge_password(current_peer_id(), connection.task_info_hash(), connection.remote_peer_id());
        // A wrong answer does not close the connection: the peer just stays unauthenticated, and
        // response_checked rules out a second try.
        flags.authenticated = Core_Common::decrypt_with_password(password, answer) &&
                              answer == bytes_of(ours.data(), ours.size());
        if (flags.authenticated && global_options().family_extensions) peer.on_family_authenticated();
        return true;
    }
    case family_total_size:
        if (!flags.total_size_check || length < 8) return false;
        if (read_be64(payload) != peer.task_total_size()) {
            peer.on_family_size_mismatch();
            return false;
        }
        return true;
    case family_rate_report:
        if (!flags.rate_report) return false;
        // Reports from a peer not authenticated, or shorter than the 24 bytes of 4 + 4 + 8 + 8,
        // are dropped without closing.
        if (flags.authenticated && length >= 24) {
            family_rate_report_t report;
            report.upload_rate = read_be32(payload);
            report.download_rate = read_be32(payload + 4);
            report.uploaded = read_be64(payload + 8);
            report.downloaded = read_be64(payload + 16);
            peer.on_family_rate_report(report);
        }
        return true;
    case family_text:
        // The text itself is not used.
        return flags.text_message && length >= 4 &&
               length - 4 >= (std::uint32_t{payload[2]} << 8 | payload[3]);
    case family_text_b0:
        // Flags and a text that may be encrypted (0x02) or compressed
        // (0x01). Nothing reads the text, so it is not unpacked: inflating
        // bytes from the network would cost memory without bound.
        return flags.message_b0 && length >= 2;
    case family_long_padding:
        // Accepted with any payload: the wish for long padding is taken from the capability list,
        // not from this message.
        return true;
    default:
        return false;
    }
}

void send_capability_list(PeerMessageConnection& connection, bool total_size_known) {
    std::string ids = {char(0xA0), char(0xA1), char(0xA2), char(0xAD), char(0xAE),
                       char(0xB0), char(0xC0), char(0xA3), char(0xA4)};
    // What is left out here matters to the peer: a client reading lists as read_capabilities does
    // will close on a size message that was not announced.
    if (global_options().bt.encryption != 0) ids += char(family_long_padding);
    if (total_size_known) ids += char(family_total_size);
    send_body(connection, family_capabilities, ids, false);
}

void send_peer_list_request(PeerMessageConnection& connection, std::uint32_t maximum) {
    send_body(connection, family_peer_list_request,
              Core_Common::be32_string(0) + Core_Common::be32_string(family_peer_entry_size) +
                  Core_Common::be32_string(maximum),
              true);
}

void send_peer_list(PeerMessageConnection& connection, const std::vector<family_peer_entry_t>& entries) {
    // The body takes 8 + 28 × n bytes, so three entries make 92. The two zero bytes after each
    // port fill the entry up to family_peer_entry_size, which read_peer_list steps by.
    std::string body = Core_Common::be32_string(0) + Core_Common::be32_string(family_peer_entry_size);
    for (const family_peer_entry_t& e : entries) {
        body += bytes_of(e.peer_id, 20);
        body.append(reinterpret_cast<const char*>(&e.ip), 4);
        body += Core_Common::be16_string(e.port) + std::string(2, '\0');
    }
    send_body(connection, family_peer_list, body, false);
}

void send_challenge(PeerMessageConnection& connection) {
    std::vector<std::uint8_t>& nonce = connection.family_nonce();
    // The low 16 bits of the random value are reduced to 0..79, then raised by 20: 0x12345 leaves
    // 9029, which gives 69 and a nonce of 89 bytes. With the two leading zeros the body is 22 to
    // 101 bytes, within what the challenge case accepts.
    nonce.resize(Core_Common::random_uint32() % 0x10000 % 80 + 20);
    Core_Common::random_bytes(reinterpret_cast<char*>(nonce.data()), static_cast<unsigned>(nonce.size()));
    connection.family_flags().challenge_sent = true;
    send_body(connection, family_challenge, std::string(2, '\0') + bytes_of(nonce.data(), nonce.size()), false);
}

void send_total_size(PeerMessageConnection& connection, std::uint64_t total_size) {
    send_body(connection, family_total_size, Core_Common::be64_string(total_size), true);
}

void send_rate_report(PeerMessageConnection& connection, const family_rate_report_t& report) {
    send_body(connection, family_rate_report,
              Core_Common::be32_string(report.upload_rate) + Core_Common::be32_string(report.download_rate) +
                  Core_Common::be64_string(report.uploaded) + Core_Common::be64_string(report.downloaded),
              false);
}

family_rate_report_t make_rate_report(std::uint32_t download_rate, std::uint32_t upload_rate,
                                      std::uint64_t downloaded, std::uint64_t uploaded) {
    family_rate_report_t report;
    report.download_rate = download_rate;
    // Download figures pass unchanged. A measured upload rate of 50000 is reported as 202400, and
    // an uploaded total of 0 as 104857600.
    report.upload_rate = static_cast<std::uint32_t>(2ull * upload_rate + 102400);
    report.downloaded = downloaded;
    report.uploaded = 2 * (uploaded + 52428800);
    return report;
}

void send_family_peer_list(PeerMessageConnection& connection, PeerMessageHandler& peer, std::uint32_t maximum) {
    if (!peer.peer_exchange_allowed()) return;
    // The value-initialised first entry keeps IPv4 0. It must stay in front, as the receiver takes
    // the first entry to describe the sender.
    std::vector<family_peer_entry_t> entries(1);
    entries[0].port = peer.listen_port();
    std::memcpy(entries[0].peer_id, current_peer_id(), 20);
    const std::vector<family_peer_entry_t> others = peer.family_peer_list_entries();
    entries.insert(entries.end(), others.begin(), others.end());
    std::size_t limit = maximum;
    if (global_options().family_extensions && !connection.family_flags().authenticated)
        limit = 1 + Core_Common::random_uint32() % 4;
    if (limit != 0 && entries.size() > limit) entries.resize(limit);
    send_peer_list(connection, entries);
}

}  // namespace Core_BitTorrent
