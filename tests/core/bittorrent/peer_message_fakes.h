/*
 * Lets a test drive the message layer without a socket: outgoing bytes collect in one fake, and
 * parsed messages arrive as calls on the other. The lists of writes and calls grow in arrival
 * order and are not cleared here, while the payload fields keep just the latest message's content.
 * A test that needs an earlier payload must read it before the next message comes in.
 */
#pragma once
// A connection that records every write with its defer flag, and a peer that
// records every message the message layer hands it.
#include "core/bittorrent/peer_message_connection.h"
#include "core/bittorrent/peer_message_handler.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qv_test {

struct RecordingConnection : Core_BitTorrent::PeerMessageConnection {
    Core_BitTorrent::peer_capabilities_t caps;
    std::vector<std::pair<std::string, bool>> writes;  // bytes, defer

    void send(const char* data, std::uint32_t length, bool defer) override {
        // Copied by length, so zero bytes inside a message survive and the caller may reuse its
        // buffer.
        writes.emplace_back(std::string(data, length), defer);
    }
    Core_BitTorrent::peer_capabilities_t get_capabilities() const override { return caps; }
    // Joins the writes in order and drops their boundaries and defer flags; compare writes itself
    // when those matter.
    std::string bytes() const {
        std::string out;
        for (const auto& w : writes) out += w.first;
        return out;
    }
};

struct RecordingHandler : Core_BitTorrent::PeerMessageHandler {
    std::vector<std::string> calls;  // "name a b c" per message
    // Shared by on_bitfield and on_block, so the later of the two overwrites it.
    std::string block;
    Core_BitTorrent::extended_handshake_t handshake;
    Core_BitTorrent::metadata_message_t metadata;
    std::string metadata_data;
    std::vector<Core_BitTorrent::pex_peer_t> pex;
    // Set to false, it makes the handlers report failure, though the call is still recorded first.
    bool result = true;  // what every handler answers

    bool note(std::string text) {
        calls.push_back(std::move(text));
        return result;
    }
    // The leading space separates the fields: on_request(1, 0, 16384) is noted as "request 1 0
    // 16384".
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
        // Own copy of the bytes, so a test can compare them after the call without going through
        // metadata.data.
        metadata_data.assign(reinterpret_cast<const char*>(m.data), m.data_length);
        return note("metadata" + n(m.msg_type) + n(m.piece));
    }
    bool on_pex_message(const std::vector<Core_BitTorrent::pex_peer_t>& added) override {
        pex = added;
        // Just the count goes into the text; an empty list gives "pex 0" and empties pex.
        return note("pex" + n(added.size()));
    }
};

}  // namespace qv_test
