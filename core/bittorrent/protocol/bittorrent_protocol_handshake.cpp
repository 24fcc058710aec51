/*
 * Carries one peer connection from its first byte to the message stream. Received bytes pass
 * through receive, which picks plain or encrypted operation, runs the key exchange if there is
 * one, decrypts in place, parses the 68-byte handshake and then hands the rest to the peer's
 * framing. Outgoing bytes pass through send, which encrypts a copy once the exchange is
 * established. The object deletes itself through release, so the wire events and close share
 * in_event_ and release_pending_ to put the deletion off until the running event has ended.
 * Callbacks into the peer may drop the connection, which is why peer_ is tested again after them.
 */
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/protocol/handshake_task_handler.h"
#include "core/common/byte_values.h"
#include "core/network/interface_wire.h"
#include "core/network/wire_identifiers.h"
#include "core/network/wire_link_calls.h"
#include "core/network/wire_link_layer.h"
#include "core/network/wire_protocol_table.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cstring>

namespace Core_BitTorrent {
namespace {

constexpr std::uint8_t zero_hash[20] = {};
}  // namespace

const std::uint8_t BitTorrentProtocolHandshake::protocol_header[20] = {
    19, 'B', 'i', 't', 'T', 'o', 'r', 'r', 'e', 'n', 't', ' ', 'p', 'r', 'o', 't', 'o', 'c', 'o', 'l'};

BitTorrentProtocolHandshake::BitTorrentProtocolHandshake(Core_Wire::WireLinkLayer* link, bool incoming)
    : link_(link), incoming_(incoming) {}

BitTorrentProtocolHandshake::~BitTorrentProtocolHandshake() = default;

// Ends with delete this, so no member may be touched after the call. The timer is cancelled
// because its callback holds a bare pointer to this object.
void BitTorrentProtocolHandshake::release() {
    encryption_.reset();
    challenge_nonce_.clear();
    keepalive_.cancel();
    delete this;
}

BitTorrentProtocolHandshake* BitTorrentProtocolHandshake::connect(HandshakePeerHandler* peer,
                                                                  const std::string& host, std::uint16_t port,
                                                                  std::uint8_t encryption_level) {
    if (Core_Wire::wire_stopped) return nullptr;
    auto* connection = new BitTorrentProtocolHandshake(nullptr, false);
    connection->peer_ = peer;
    // Other levels leave encryption_ null, which makes the connection plain. The exchange object
    // itself sends nothing until the link is connected.
    if (encryption_level == 1 || encryption_level == 2)
        connection->encryption_ = std::make_unique<BitTorrentProtocolDHEncryption>(*connection, encryption_level == 2);
    Core_Wire::wire_connect(connection, connection->link_, Core_Wire::wire_protocol_bittorrent_peer, host, port,
                            Core_Wire::tcp_caller_bt_task, false);
    // wire_connect fills in link_; if it is still null no link was opened, and the object is
    // dropped here without telling the peer.
    if (!connection->link_) {
        connection->release();
        return nullptr;
    }
    return connection;
}

BitTorrentProtocolHandshake* BitTorrentProtocolHandshake::create_incoming(Core_Wire::WireLinkLayer* link,
                                                                          std::uint32_t ip, std::uint16_t port) {
    // No peer is attached yet: peer_ stays null until the remote handshake has named a running
    // task and that task has accepted the connection.
    auto* connection = new BitTorrentProtocolHandshake(link, true);
    connection->remote_ip_ = ip;
    connection->remote_port_ = port;
    return connection;
}

// Every wire event runs through here: a close() the peer asks for meanwhile
// takes effect once the event is over, so that nothing touches a released
// object.
template <class Event>
auto guarded_event(BitTorrentProtocolHandshake* self, bool& in_event, bool& release_pending, Event event) {
    // Events can nest, for example when a send made inside one event raises another. Just the
    // outermost one clears the flag and carries out the pending close, since the outer frames
    // still use the object.
    const bool outer = !in_event;
    in_event = true;
    auto result = event();
    if (outer) {
        in_event = false;
        // With in_event cleared, this second close() goes through to release(). Both references
        // point into the object, so neither may be used afterwards; result is a local and can
        // still be returned.
        if (release_pending) self->close();
    }
    return result;
}

void BitTorrentProtocolHandshake::on_wire_connected(Core_Wire::WireLinkLayer* link) {
    guarded_event(this, in_event_, release_pending_, [&] {
        Core_Wire::get_peer_address(link, this, remote_ip_, remote_port_);
        if (peer_) peer_->on_tcp_connected();
        // Tested again because on_tcp_connected may have closed the connection. With encryption
        // this call sends our public key, otherwise the plain handshake.
        if (peer_) handshake_send();
        return 0;
    });
}

void BitTorrentProtocolHandshake::on_wire_connect_failed(Core_Wire::WireLinkLayer*,
                                                         const boost::system::error_code& error) {
    // The peer is only told. The object stays alive until the peer calls close() or the link
    // reports its end.
    guarded_event(this, in_event_, release_pending_, [&] {
        if (peer_) peer_->on_connect_failed(error);
        return 0;
    });
}

void BitTorrentProtocolHandshake::on_wire_close(Core_Wire::WireLinkLayer*, const boost::system::error_code&) {
    // Cleared before the peer is told, so that a close() from its callback does not try to close a
    // link that is already gone.
    link_ = nullptr;
    HandshakePeerHandler* peer = std::exchange(peer_, nullptr);
    // Makes a close() from within on_link_closed merely set release_pending_; the release() below
    // then remains the one deletion.
    in_event_ = true;
    if (peer) peer->on_link_closed();
    release();
}

void BitTorrentProtocolHandshake::close() {
    // Detached first, so that nothing raised while the link closes can reach the peer any more.
    peer_ = nullptr;
    if (link_) Core_Wire::wire_close(this, link_);
    if (in_event_) {
        release_pending_ = true;
        return;
    }
    release();
}

void BitTorrentProtocolHandshake::on_wire_sent(Core_Wire::WireLinkLayer*) {
    guarded_event(this, in_event_, release_pending_, [&] {
        // Nothing but the handshakes may go out before both are through.
        if (!peer_ || receive_state_ != handshake_complete) return 0;
        // The quiet time is counted anew from each drained send, not from the moment the bytes
        // were queued.
        arm_keepalive();
        peer_->on_send_drained();
        return 0;
    });
}

void BitTorrentProtocolHandshake::arm_keepalive() {
    keepalive_.set_timer_seconds(keepalive_seconds, false, keepalive_timer_name,
                                 boost::bind(&BitTorrentProtocolHandshake::send_keepalive, this));
}

// Four zero bytes are a message of length 0, the BitTorrent keep-alive. send cancels the timer,
// and on_wire_sent arms it again once these bytes have drained, which keeps the cycle going.
void BitTorrentProtocolHandshake::send_keepalive() {
    const char zero_length[4] = {};
    send(zero_length, sizeof zero_length, false);
}

std::int32_t BitTorrentProtocolHandshake::on_wire_received(Core_Wire::WireLinkLayer*, const char* data,
                                                           std::uint32_t length, std::uint32_t) {
    // The offered bytes are the link's receive buffer, handed to us for this
    // call: decryption happens in place, and the bytes not consumed are
    // offered again at the same place, already decrypted.
    auto* bytes = reinterpret_cast<std::uint8_t*>(const_cast<char*>(data));
    return guarded_event(this, in_event_, release_pending_, [&] { return receive(bytes, length); });
}

std::int32_t BitTorrentProtocolHandshake::receive(std::uint8_t* data, std::uint32_t length) {
    std::uint32_t consumed = 0;
    if (!first_bytes_decided_) {
        // An incoming connection that does not open with the protocol header
        // is taken to be encrypted; one that does may still turn out not to,
        // so the decision waits for the full header.
        if (incoming_ && global_options().bt.encryption != 0) {
            // A short first offer is compared as far as it goes. Five matching bytes leave the
            // choice open, as nothing is consumed; if a later offer differs at the twelfth byte,
            // the connection is still taken as encrypted.
            const std::size_t n = std::min<std::size_t>(length, sizeof protocol_header);
            if (std::memcmp(data, protocol_header, n) != 0) {
                encryption_ = std::make_unique<BitTorrentProtocolDHEncryption>(*this, false);
                first_bytes_decided_ = true;
            }
        } else {
            first_bytes_decided_ = true;
        }
    }
    // Common exit for the paths that keep the link. Consuming anything settles the plain or
    // encrypted choice, and the unread rest is noted as already decrypted: with 100 bytes offered
    // and 68 used, 32 are.
    const auto finish = [&](std::uint32_t used) {
        if (used > 0) first_bytes_decided_ = true;
        if (encryption_ && encryption_->is_established()) decrypted_ahead_ = length - used;
        return static_cast<std::int32_t>(used);
    };

    if (encryption_ && !encryption_->is_established()) {
        encryption_->process_handshake(data, consumed, length);
        // A failed exchange never recovers: closing now beats waiting for the
        // idle time-out.
        if (encryption_->has_failed()) return Core_Wire::wire_close_now;
        if (!encryption_->is_established()) return finish(consumed);
        // The exchange ended within this offer, so what follows consumed is still encrypted,
        // including an initial payload.
        decrypted_ahead_ = 0;
    }
    if (encryption_) {
        // Every byte after the exchange is decrypted exactly once, before
        // anything reads it.
        const std::uint32_t from = std::min(length, consumed + decrypted_ahead_);
        // Continues the example: if the 32 leftover bytes come back in an offer of 150, decryption
        // starts at 32 and covers 118 bytes. Running the first 32 through again would garble them
        // and put the key stream out of step.
        encryption_->receive_cipher().process(data + from, length - from);
        decrypted_ahead_ = length - consumed;
    }

    if (receive_state_ != handshake_complete) {
        handshake_receive(data, consumed, length);
        if (receive_state_ == handshake_rejected) return Core_Wire::wire_close_now;
        if (receive_state_ != handshake_complete) return finish(consumed);
        // Sends our own handshake if it is still due and informs the peer, before any message
        // bytes reach the framing.
        complete();
    }
    // The peer may have closed the connection while the handshake completed; the guard around this
    // event then releases the object.
    if (!peer_ || release_pending_) return finish(consumed);
    const std::int32_t framed = peer_->on_message_bytes(reinterpret_cast<const char*>(data + consumed),
                                                        length - consumed);
    if (framed < 0) return Core_Wire::wire_close_now;
    // The framing's count is capped at what it was offered, so that the result cannot exceed
    // length and the subtraction in finish cannot wrap.
    return finish(consumed + std::min(static_cast<std::uint32_t>(framed), length - consumed));
}

// Works through the fields in order and consumes a field only when it is there in full, so
// receive_state_ tells where the next offer resumes. On handshake_rejected the caller closes the
// link.
void BitTorrentProtocolHandshake::handshake_receive(const std::uint8_t* data, std::uint32_t& consumed,
                                                    std::uint32_t total) {
    if (receive_state_ == expect_header) {
        const std::uint32_t available = total - consumed;
        const std::size_t n = std::min<std::size_t>(available, sizeof protocol_header);
        // Even a partial header is rejected at its first wrong byte, without waiting for all 20.
        if (std::memcmp(data + consumed, protocol_header, n) != 0) {
            receive_state_ = handshake_rejected;
            return;
        }
        if (available < sizeof protocol_header) return;
        // With the option at 3 a plain connection is refused, although its header is correct.
        if (!encryption_ && global_options().bt.encryption == 3) {
            receive_state_ = handshake_rejected;
            return;
        }
        consumed += sizeof protocol_header;
        receive_state_ = expect_reserved;
    }
    // An incoming handshake is read whole: the task it names must be found
    // before anything else happens.
    if (incoming_ && !peer_ && total - consumed < handshake_bytes - sizeof protocol_header) return;
    if (receive_state_ == expect_reserved) {
        if (total - consumed < 8) return;
        read_reserved(data + consumed);
        consumed += 8;
        receive_state_ = expect_info_hash;
    }
    if (receive_state_ == expect_info_hash) {
        if (total - consumed < 20) return;
        std::memcpy(remote_info_hash_, data + consumed, 20);
        consumed += 20;
        // An outgoing connection must reach its own task; an encrypted
        // incoming one must name the task its key exchange was made for.
        const std::uint8_t* expected = nullptr;
        if (!incoming_ && peer_) expected = peer_->task_info_hash();
        else if (encryption_) expected = encryption_->get_skey();
        // A plain incoming connection has nothing to compare with; its hash is checked by the task
        // lookup below.
        if (expected && std::memcmp(expected, remote_info_hash_, 20) != 0) {
            receive_state_ = handshake_rejected;
            return;
        }
        receive_state_ = expect_peer_id;
    }
    if (receive_state_ == expect_peer_id) {
        if (total - consumed < 20) return;
        std::memcpy(remote_peer_id_, data + consumed, 20);
        consumed += 20;
        if (!incoming_) {
            // An outgoing connection already has its task, so the peer id completes the handshake,
            // unless the peer has been detached meanwhile.
            receive_state_ = peer_ ? handshake_complete : handshake_rejected;
            return;
        }
        HandshakeTaskLookup* lookup = handshake_task_lookup();
        HandshakeTaskHandler* task = lookup ? lookup->find_task(remote_info_hash_) : nullptr;
        // A task that exists but is not running takes no peers.
        if (!task || !task->is_running() || Core_Common::all_zero(remote_peer_id_)) {
            receive_state_ = handshake_rejected;
            return;
        }
        const bool long_padding = encryption_ && encryption_->is_long_padding();
        // The task may still refuse by returning null. The padding variant is passed on so that
        // the task learns which one the remote side used.
        peer_ = task->accept_incoming_peer(*this, remote_peer_id_, remote_ip_, remote_port_, long_padding);
        receive_state_ = peer_ ? handshake_complete : handshake_rejected;
    }
}

// The bytes 65 78 00 00 00 10 00 01 give kind_family, the extension protocol and DHT. peer_kind_
// also affects our own reply: an incoming connection sends the marker only if it received it here.
void BitTorrentProtocolHandshake::read_reserved(const std::uint8_t* reserved) {
    peer_kind_ = reserved[0] == 'e' && reserved[1] == 'x' ? kind_family : kind_other;
    extension_protocol_ = (reserved[5] & 0x10) != 0;
    dht_ = (reserved[7] & 0x01) != 0;
}

void BitTorrentProtocolHandshake::complete() {
    // For an incoming connection this is where our handshake goes out, as it needed peer_ for the
    // info hash. For an outgoing one it has normally been sent, and handshake_sent_ makes the call
    // do nothing.
    handshake_send();
    if (!peer_) return;
    // The side whose handshake went out first has nothing left to drain:
    // the quiet time counts from here.
    arm_keepalive();
    peer_->on_handshake_complete(remote_peer_id_, encryption_level());
    // on_handshake_complete may have closed the connection, so the link joins the peer's group
    // only if it is still in use.
    if (peer_ && link_ && !release_pending_) Core_Wire::join_group(link_, this, peer_->wire_group_id());
}

void BitTorrentProtocolHandshake::handshake_send() {
    if (encryption_ && !encryption_->is_established()) {
        encryption_->send_public_key();
        return;
    }
    if (!peer_ || handshake_sent_) return;
    // The family marker never goes out with the alternate peer id.
    if (global_options().bt.use_alt_peer_id) peer_kind_ = kind_other;
    std::uint8_t message[handshake_bytes] = {};
    std::memcpy(message, protocol_header, sizeof protocol_header);
    std::uint8_t* reserved = message + 20;
    // An outgoing connection still has kind_unknown when it sends first, so it offers the marker
    // before knowing the other side.
    if (peer_kind_ != kind_other) {
        reserved[0] = 'e';
        reserved[1] = 'x';
    }
    reserved[5] = 0x10;
    reserved[7] = 0x01;
    // The layout is 20 bytes of header, 8 reserved, the info hash at 28 and the peer id at 48,
    // which makes 68.
    std::memcpy(message + 28, peer_->task_info_hash(), 20);
    std::memcpy(message + 48, current_peer_id(), 20);
    handshake_sent_ = true;
    send(reinterpret_cast<const char*>(message), sizeof message, false);
}

void BitTorrentProtocolHandshake::send(const char* data, std::uint32_t length, bool defer) {
    if (!link_ || length == 0) return;
    // A deferred send leaves the running timer alone, while an immediate one stops it until
    // on_wire_sent arms it again.
    if (!defer) keepalive_.cancel();
    if (!encryption_) {
        Core_Wire::wire_send(link_, this, data, length, defer);
        return;
    }
    // The block is replaced only when it is too small, so it grows to the largest encrypted send
    // so far.
    if (send_block_.size < length) send_block_ = Core_Common::pool_block("DHE_send", length);
    std::memcpy(send_block_.data, data, length);
    // The key stream advances here, also for deferred bytes, so data must leave the link in the
    // order of these calls.
    if (encryption_->is_established())
        encryption_->send_cipher().process(reinterpret_cast<std::uint8_t*>(send_block_.data), length);
    Core_Wire::wire_send(link_, this, send_block_.data, length, defer);
}

// Used by the key exchange, which has already encrypted the parts that need it; passing them
// through send would encrypt them twice once established.
void BitTorrentProtocolHandshake::send_raw(const std::uint8_t* data, std::size_t length) {
    if (!link_) return;
    Core_Wire::wire_send(link_, this, reinterpret_cast<const char*>(data), static_cast<std::uint32_t>(length), false);
}

const std::uint8_t* BitTorrentProtocolHandshake::task_info_hash() const {
    return peer_ ? peer_->task_info_hash() : zero_hash;
}

std::uint8_t BitTorrentProtocolHandshake::encryption_level() const {
    if (!encryption_) return 0;
    // For an incoming connection this can change from 1 to 2 during the exchange, when the peer
    // turns out to use long padding.
    return encryption_->is_long_padding() ? 2 : 1;
}

peer_capabilities_t BitTorrentProtocolHandshake::get_capabilities() const {
    peer_capabilities_t out;
    // The family flags count only if the remote side showed the marker; otherwise those fields
    // keep their defaults.
    if (peer_kind_ == kind_family) {
        out.same_family = true;
        out.authenticated = family_.authenticated;
        out.peer_exchange = family_.peer_list_exchange;
        out.rate_report = family_.rate_report;
        out.text_message = family_.text_message;
        out.message_b0 = family_.message_b0;
        out.requests_survive_choke = family_.requests_survive_choke;
    }
    out.extension_protocol = extension_protocol_;
    out.dht = dht_;
    return out;
}

void BitTorrentProtocolHandshake::set_send_limit(std::uint32_t bytes_per_second) {
    if (link_) Core_Wire::set_link_send_limit(link_, this, bytes_per_second);
}

std::uint32_t BitTorrentProtocolHandshake::send_limit() const {
    // The wire call takes a non-const owner pointer, hence the cast in a const method.
    return link_ ? Core_Wire::get_link_send_limit(link_, const_cast<BitTorrentProtocolHandshake*>(this)) : 0;
}

Core_Wire::wire_stat_t BitTorrentProtocolHandshake::transfer_stat() const {
    Core_Wire::wire_stat_t stat;
    if (link_) Core_Wire::get_link_stat(link_, stat, const_cast<BitTorrentProtocolHandshake*>(this));
    return stat;
}

void BitTorrentProtocolHandshake::write_socket_status(std::ostream& out) const {
    // A socket id of 0 means that the link has no socket, so nothing is written.
    if (!link_ || link_->socket_id() == 0) return;
    if (Core_Wire::InterfaceSocketFunc* func = Core_Wire::socket_func())
        func->write_status(link_->handle(), link_->socket_id(), out);
}

}  // namespace Core_BitTorrent
