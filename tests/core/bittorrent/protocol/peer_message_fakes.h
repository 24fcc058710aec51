/*
 * Lets tests drive the message layer without a socket, by framing input for it and keeping what it
 * writes and what it delivers. A test presets the plain fields of the two fakes, hands a message
 * to the layer, and then looks at the recorded writes, calls and payload copies. The layer changes
 * the family flags and the nonce through references, so its state is visible to the test and can
 * be forced by it. Records pile up until a test clears them, which matters when one test checks
 * several steps.
 */
#pragma once
// A connection that records every write with its defer flag, and a peer that
// records every message the message layer hands it.
#include "core/bittorrent/protocol/peer_message_connection.h"
#include "core/bittorrent/protocol/peer_message_handler.h"
#include "core/common/byte_values.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv_test {

// A framed message: length, id, payload.
inline std::string peer_message(std::uint8_t id, const std::string& payload) {
    // The length includes the id byte: id 2 with payload "ab" becomes 00 00 00 03 02 61 62.
    return Core_Common::be32_string(static_cast<std::uint32_t>(payload.size() + 1)) + std::string(1, char(id)) +
           payload;
}

struct RecordingConnection : Core_BitTorrent::PeerMessageConnection {
    Core_BitTorrent::peer_capabilities_t caps;
    std::vector<std::pair<std::string, bool>> writes;  // bytes, defer

    void send(const char* data, std::uint32_t length, bool defer) override {
        // The bytes are copied because the caller's buffer need not outlive the call. One entry
        // per call keeps the write boundaries, so a message sent in three parts gives three
        // entries.
        writes.emplace_back(std::string(data, length), defer);
    }
    Core_BitTorrent::peer_capabilities_t get_capabilities() const override {
        // The flag authenticated is taken from family, so a value set in caps has no effect; a
        // test has to set family.authenticated.
        auto out = caps;
        out.authenticated = family.authenticated;
        return out;
    }

    Core_BitTorrent::family_flags_t family;
    // send_challenge leaves its nonce here, where a test can read it to build the matching or a
    // wrong response.
    std::vector<std::uint8_t> nonce;
    bool incoming = false;
    std::uint8_t level = 0;
    // Both ids are 20 raw bytes without a terminator and stay zero until a test fills them. The
    // layer gets pointers into this object.
    std::uint8_t remote_id[20] = {};
    std::uint8_t info_hash[20] = {};
    Core_BitTorrent::family_flags_t& family_flags() override { return family; }
    std::vector<std::uint8_t>& family_nonce() override { return nonce; }
    bool is_incoming() const override { return incoming; }
    std::uint8_t encryption_level() const override { return level; }
    const std::uint8_t* remote_peer_id() const override { return remote_id; }
    const std::uint8_t* task_info_hash() const override { return info_hash; }
    std::string bytes() const {
        std::string out;
        // Joining follows the order of the send calls and ignores the defer flags, so queued bytes
        // appear here without a flush.
        for (const auto& w : writes) out += w.first;
        return out;
    }
};

struct RecordingHandler : Core_BitTorrent::PeerMessageHandler {
    std::vector<std::string> calls;  // "name a b c" per message
    // Bitfields and blocks share this copy, so it holds the bytes of whichever came last.
    std::string block;
    Core_BitTorrent::extended_handshake_t handshake;
    Core_BitTorrent::metadata_message_t metadata;
    std::string metadata_data;
    std::vector<Core_BitTorrent::pex_peer_t> pex;
    // Setting this to false makes the framing return -1 for a message that is otherwise valid.
    bool result = true;  // what every handler answers

    bool note(std::string text) {
        // The call is recorded before the answer is given, so a refused message still appears in
        // the list.
        calls.push_back(std::move(text));
        return result;
    }
    // The leading space lets the parts be joined directly: "have" + n(7) gives "have 7".
    static std::string n(std::uint64_t v) { return " " + std::to_string(v); }

    bool on_choke() override { return note("choke"); }
    bool on_unchoke() override { return note("unchoke"); }
    bool on_interested() override { return note("interested"); }
    bool on_not_interested() override { return note("not_interested"); }
    bool on_have(std::uint32_t i) override { return note("have" + n(i)); }
    bool on_bitfield(const std::uint8_t* bits, std::uint32_t length) override {
        block.assign(reinterpret_cast<const char*>(bits), length);
        return note("bitfield" + n(length));
    }
    bool on_request(std::uint32_t i, std::uint32_t b, std::uint32_t l) override {
        return note("request" + n(i) + n(b) + n(l));
    }
    bool on_cancel(std::uint32_t i, std::uint32_t b, std::uint32_t l) override {
        return note("cancel" + n(i) + n(b) + n(l));
    }
    bool on_piece_refused(std::uint32_t i) override { return note("refused" + n(i)); }
    bool on_block(std::uint32_t i, std::uint32_t b, const std::uint8_t* data, std::uint32_t length) override {
        block.assign(reinterpret_cast<const char*>(data), length);
        return note("block" + n(i) + n(b) + n(length));
    }
    bool on_extended_handshake(const Core_BitTorrent::extended_handshake_t& h) override {
        handshake = h;
        return note("ext_handshake");
    }
    bool on_metadata_message(const Core_BitTorrent::metadata_message_t& m) override {
        metadata = m;
        // The bytes are copied out because the stored struct keeps only a pointer into the
        // message, which may be gone when the test looks. Tests should read metadata_data.
        metadata_data.assign(reinterpret_cast<const char*>(m.data), m.data_length);
        return note("metadata" + n(m.msg_type) + n(m.piece));
    }
    bool on_pex_message(const std::vector<Core_BitTorrent::pex_peer_t>& added) override {
        pex = added;
        return note("pex" + n(added.size()));
    }

    bool exchange_allowed = true;
    std::uint64_t total_size = 0;
    std::uint16_t port = 0;
    std::vector<Core_BitTorrent::family_peer_entry_t> connected;  // for our 0xA2 lists
    std::vector<Core_BitTorrent::family_peer_entry_t> family_list;  // the last 0xA2 read
    Core_BitTorrent::family_rate_report_t report;
    bool peer_exchange_allowed() const override { return exchange_allowed; }
    std::uint64_t task_total_size() const override { return total_size; }
    std::uint16_t listen_port() const override { return port; }
    // The list is handed over uncut, so keeping to the requested count is left to the message
    // layer.
    std::vector<Core_BitTorrent::family_peer_entry_t> family_peer_list_entries() override { return connected; }
    bool on_family_peer_list(const std::vector<Core_BitTorrent::family_peer_entry_t>& entries) override {
        family_list = entries;
        return note("family_list" + n(entries.size()));
    }
    // This and the other void handlers drop the answer of note(), so result does not influence
    // them.
    void on_family_authenticated() override { note("authenticated"); }
    void on_family_size_mismatch() override { note("size_mismatch"); }
    void on_family_rate_report(const Core_BitTorrent::family_rate_report_t& r) override {
        report = r;
        note("rate_report");
    }
    void on_long_padding_wanted() override { note("long_padding"); }
};

}  // namespace qv_test
