/*
 * Runs one remote peer of a torrent, from connecting through the exchange of blocks to its
 * departure. Messages framed from the connection's bytes reach the handlers, where a false result
 * ends the connection. Blocks that arrive go to the piece manager and drive fill_requests, which
 * keeps an adaptive number of requests in flight. The peer's own requests wait in a queue whose
 * leading entries are paired by position with the reads under way. Choke and interest are held as
 * wanted and sent pairs, so a decision and its message can be apart. Sending may cost the
 * connection, hence the repeated tests of it.
 */
#include "core/bittorrent/peer/bittorrent_peer.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/peer_candidate.h"
#include "core/bittorrent/peer/peer_id_client.h"
#include "core/bittorrent/peer/peer_pool_handler.h"
#include "core/bittorrent/peer/peer_task_handler.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/bittorrent/protocol/peer_family_messages.h"
#include "core/bittorrent/protocol/peer_wire_messages.h"
#include "core/bittorrent/protocol/peer_wire_writer.h"
#include "core/common/byte_values.h"
#include "core/common/core_globals.h"
#include "core/common/interface_client_status.h"
#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/network/interface_socket.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace Core_BitTorrent {
BitTorrentPeer::BitTorrentPeer(PeerPoolHandler& pool, const peer_addr_t& address) : addr_(address), pool_(pool) {}

void BitTorrentPeer::set_peer_id(const std::uint8_t* id) { std::memcpy(peer_id_, id, sizeof peer_id_); }

// Both timers carry callbacks into this object and are cancelled first. After on_link_closed the
// connection pointer is already null, so a link that closed by itself is not closed a second time
// here.
BitTorrentPeer::~BitTorrentPeer() {
    timer_.cancel();
    throttle_timer_.cancel();
    if (connection_) connection_->close();
}

PeerTaskHandler& BitTorrentPeer::task() const { return pool_.task(); }

// Null while the metadata is still being fetched and while the torrent has no pieces. The message
// handlers test this first and ignore piece messages until then, so their range checks work with a
// real piece count.
PieceManage* BitTorrentPeer::pieces() const {
    if (task().is_fetching_metadata()) return nullptr;
    PieceManage* manage = pool_.piece_manage();
    return manage && manage->piece_count() > 0 ? manage : nullptr;
}

std::uint32_t BitTorrentPeer::piece_count() const {
    PieceManage* manage = pieces();
    return manage ? manage->piece_count() : 0;
}

std::uint32_t BitTorrentPeer::piece_size(std::uint32_t index) const {
    PieceManage* manage = pieces();
    return manage ? manage->piece_size(static_cast<std::int32_t>(index)) : 0;
}

// --- Connection ----------------------------------------------------------------

bool BitTorrentPeer::connect() {
    // The reach mark filed with the address picks the level: 2 for long padding, 1 for encrypted,
    // 0 for plain. The option can veto it: with mode 0 the first two marks are ignored, with mode
    // 3 the plain one. A level that is already 2 is not lowered to 1 by the encrypted mark.
    const std::int32_t mode = global_options().bt.encryption;
    if (mode != 0 && addr_.flags == peer_reach_long_padding) encryption_level_ = 2;
    if (mode != 0 && addr_.flags == peer_reach_encrypted && encryption_level_ == 0) encryption_level_ = 1;
    if (mode != 3 && addr_.flags == peer_reach_plain) encryption_level_ = 0;
    connection_ = BitTorrentProtocolHandshake::connect(this, Core_Common::ip_to_string(addr_.ip), addr_.port,
                                                       encryption_level_);
    return connection_ != nullptr;
}

void BitTorrentPeer::disconnect() {
    // The pointer is cleared before close runs, so anything that calls back into the peer
    // meanwhile finds it without a connection and sends nothing.
    if (BitTorrentProtocolHandshake* connection = std::exchange(connection_, nullptr)) connection->close();
}

bool BitTorrentPeer::is_incoming() const { return connection_ && connection_->is_incoming(); }

const std::uint8_t* BitTorrentPeer::task_info_hash() const { return task().info_hash().bytes.data(); }

// Counts attempts that failed in a row: a completed handshake sets the counter back to zero.
void BitTorrentPeer::on_connect_failed(const boost::system::error_code&) { ++connect_failures_; }

std::uint32_t BitTorrentPeer::wire_group_id() const { return pool_.group_id(); }

void BitTorrentPeer::on_handshake_complete(const std::uint8_t* remote_id, std::uint8_t level) {
    // The pool files the peer as connected before on_connected starts sending and counting. The id
    // and the level are stored first too, since on_connected tests the id for the own family.
    pool_.peer_put_into_connected(this);
    connect_failures_ = 0;
    std::memcpy(peer_id_, remote_id, 20);
    encryption_level_ = level;
    on_connected();
}

std::int32_t BitTorrentPeer::on_message_bytes(const char* data, std::uint32_t length) {
    if (!connection_) return -1;
    return frame_peer_message(data, length, *connection_, *this);
}

void BitTorrentPeer::on_link_closed() {
    // An outgoing attempt the remote closed after the TCP connect but before
    // its handshake: it refused our kind of handshake (most clients close a
    // plain one when they require encryption, and an encrypted one when they
    // speak plain only). The address is filed with the other way marked.
    const bool refused = connection_ && !connection_->is_incoming() && tcp_connected_ &&
                         connection_->receive_state() != BitTorrentProtocolHandshake::handshake_complete;
    bool retry = false;
    if (refused) {
        const std::int32_t mode = global_options().bt.encryption;
        // Long padding, refused, may still be read in the standard form.
        const std::uint8_t other = encryption_level_ == 1 ? peer_reach_plain : peer_reach_encrypted;
        // A refused level 1 is marked plain unless the mode is 3; a refused level 0 or 2 is marked
        // encrypted unless the mode is 0. The address keeps the new mark in either case, but the
        // second attempt follows at once just when encryption_retry_ is not set, which keeps two
        // refusals from chasing each other.
        if ((other == peer_reach_encrypted && mode != 0) || (other == peer_reach_plain && mode != 3)) {
            addr_.flags = other;
            retry = !encryption_retry_;
        }
    }
    // Order matters from here. With the pointer null nothing below can send, and the pool lets go
    // of the peer before the same address is tried again. on_disconnected still needs the pool to
    // hand back slices and counts, and the deletion comes last because no member may be touched
    // after it.
    connection_ = nullptr;
    pool_.peer_release(this);
    if (retry) pool_.retry_other_encryption(addr_);
    on_disconnected();
    delete this;
}

void BitTorrentPeer::on_connected() {
    connected_time_.reset();
    const peer_capabilities_t caps = connection_ ? connection_->get_capabilities() : peer_capabilities_t{};
    if (connection_ && caps.extension_protocol) {
        send_extended_handshake(*connection_, listen_port(), peer_id_to_client_name(current_peer_id()),
                                task().metadata().size(), addr_.ip, peer_exchange_allowed());
    }
    if (connection_ && caps.same_family) send_capability_list(*connection_, task().total_size() != 0);
    // Without metadata there is no piece count to size have_ by, so no bit field, choke state or
    // timer is set up here. A family peer with a known port is asked for the whole torrent
    // instead; when the port is still unknown, on_family_peer_list does this once it learns it.
    if (task().is_fetching_metadata()) {
        if (peer_id_is_own_family(peer_id_) && addr_.port != 0) request_torrent_from_family();
        return;
    }
    if (!connection_) return;
    const std::uint32_t count = piece_count();
    have_.resize(count);
    std::vector<std::uint8_t> bits;
    pool_.get_bitfield_for_peer(bits);
    const bool super_seeding = task().is_super_seeding();
    // A field of zeros tells a peer nothing and is left out, except when super seeding, where the
    // field is sent whatever its bits are.
    if (!bits.empty() && (super_seeding || !Core_Common::all_zero(bits)))
        send_bitfield(*connection_, bits.data(), static_cast<std::uint32_t>(bits.size()));
    if (super_seeding) offered_.resize(count);
    // With no_choke_round set the peer starts unchoked, otherwise it starts choked. set_choke just
    // records the choice; update_state on the next line is what tells the peer.
    set_choke(!global_options().bt.no_choke_round);
    update_state();
    // An incoming connection proves that our listening port can be reached from outside, which no
    // outgoing one could show.
    if (connection_ && connection_->is_incoming() && addr_.ip != 0)
        Core_Common::InterfaceClientStatus::set_tcp_reachable(addr_.ip);
    timer_.set_timer_seconds(timer_seconds, true, timer_name, boost::bind(&BitTorrentPeer::on_timer, this));
}

// Takes back what this peer added to the shared counts and returns its slices. The flag makes a
// second call do nothing, since each count may be lowered once for each time it was raised.
void BitTorrentPeer::on_disconnected() {
    if (disconnected_) return;
    disconnected_ = true;
    pool_.note_departing_peer(this);
    // have_ entered the piece manager's counts just when this flag was set, so a peer that left
    // before its first piece message has nothing to subtract.
    if (bitfield_counted_) {
        if (PieceManage* manage = pieces()) manage->remove_peer_bitfield(have_);
        if (have_.is_complete()) pool_.count_complete_peer(false);
        bitfield_counted_ = false;
    }
    for (const outstanding_request_t& r : our_requests_.take_all()) release(r.block);
    peer_requests_.clear();
    reads_.clear();
    // No message goes out: set_choke corrects the pool's number of unchoked peers when this one
    // was among them and leaves the sending to update_state.
    set_choke(true);
    if (!choked_by_peer_) pool_.count_unchoking_us(false);
    choked_by_peer_ = true;
    timer_.cancel();
}

// --- Standard messages -----------------------------------------------------------

void BitTorrentPeer::count_empty_bitfield() {
    // A peer without pieces may leave out its bit field, so the first other piece message stands
    // in for an empty one. The flag lets have_ be added to the piece manager once, which
    // on_disconnected relies on when it removes it again.
    if (bitfield_counted_) return;
    PieceManage* manage = pieces();
    if (!manage) return;
    if (have_.size() != manage->piece_count()) have_.resize(manage->piece_count());
    manage->add_peer_bitfield(have_);
    bitfield_counted_ = true;
    update_interest();
}

bool BitTorrentPeer::on_choke() {
    if (!pieces()) return true;
    count_empty_bitfield();
    // The pool's count moves on a change of state alone, so a peer that repeats its choke does not
    // lower it twice. on_unchoke mirrors this.
    if (!choked_by_peer_) pool_.count_unchoking_us(false);
    choked_by_peer_ = true;
    // In the standard protocol a choke discards the requests sent before it, so they are cancelled
    // and their slices freed for other peers. A peer that keeps its queue over a choke still owes
    // the blocks, and the requests stay listed.
    if (!(connection_ && connection_->get_capabilities().requests_survive_choke)) cancel_all_requests();
    return true;
}

bool BitTorrentPeer::on_unchoke() {
    if (!pieces()) return true;
    count_empty_bitfield();
    if (choked_by_peer_) pool_.count_unchoking_us(true);
    choked_by_peer_ = false;
    fill_requests();
    return true;
}

bool BitTorrentPeer::on_interested() {
    if (!pieces()) return true;
    count_empty_bitfield();
    peer_interested_ = true;
    return true;
}

bool BitTorrentPeer::on_not_interested() {
    if (!pieces()) return true;
    count_empty_bitfield();
    peer_interested_ = false;
    // Both queues go together: the read at position i belongs to the request at position i, and
    // clearing one alone would pair later reads with the wrong requests.
    peer_requests_.clear();
    reads_.clear();
    return true;
}

bool BitTorrentPeer::on_have(std::uint32_t index) {
    PieceManage* manage = pieces();
    if (!manage) return true;
    count_empty_bitfield();
    if (index >= manage->piece_count()) return false;
    // A repeated have is harmless and ends here, before the completeness test and the refill.
    if (!gain_piece(index)) return true;
    // When both sides hold everything neither can give the other anything, so the connection ends,
    // and forget_seconds_ is set for that reason.
    if (have_.is_complete() && manage->is_complete()) {
        forget_seconds_ = forget_both_complete;
        return false;
    }
    fill_requests();
    return true;
}

bool BitTorrentPeer::gain_piece(std::uint32_t index) {
    // False means the piece was known already. Returning here lets the complete-peer count, the
    // pool and the announced meter see each gained piece once.
    if (!have_.set(index)) return false;
    if (have_.is_complete()) pool_.count_complete_peer(true);
    pool_.on_peer_has_piece(index);
    announced_meter_.add(static_cast<std::int32_t>(piece_size(index)));
    // A true has_piece raises interest here, while in drop_unwanted_requests a false one cancels
    // requests: both read it as a piece still to be fetched, not as one we own.
    if (!interest_wanted_ && pieces()->has_piece(static_cast<std::int32_t>(index))) set_interest_now(true);
    return true;
}

bool BitTorrentPeer::on_bitfield(const std::uint8_t* bits, std::uint32_t length) {
    PieceManage* manage = pieces();
    if (!manage) return true;
    const std::uint32_t count = manage->piece_count();
    // One bit per piece, rounded up to whole bytes: 10 pieces need (10 + 7) / 8 = 2 bytes. A
    // longer field is accepted and the bits past the last piece are not looked at.
    if (length < (count + 7) / 8) return false;
    // The highest bit of a byte is its first piece: piece 10 sits in byte 1 under the mask 0x80 >>
    // 2, which is 0x20.
    const auto bit = [&](std::uint32_t i) { return (bits[i / 8] & (0x80 >> (i % 8))) != 0; };
    // The first field is handed to the piece manager as a whole, so its bits are set directly.
    // gain_piece would also report each piece to the pool and add it to the announced meter, as if
    // the peer had just finished downloading it.
    if (!bitfield_counted_) {
        have_.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (bit(i)) have_.set(i);
        }
        manage->add_peer_bitfield(have_);
        bitfield_counted_ = true;
        if (have_.is_complete()) pool_.count_complete_peer(true);
        if (have_.is_complete() && manage->is_complete()) {
            forget_seconds_ = forget_both_complete;
            return false;
        }
        update_interest();
        return true;
    }
    // A later bit field says again what the peer has (aria2 sends one in
    // place of its haves whenever that is shorter, at any time): what it
    // adds counts as haves, what it drops as pieces lost.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (bit(i)) gain_piece(i);
        else lose_piece(i);
    }
    if (have_.is_complete() && manage->is_complete()) {
        forget_seconds_ = forget_both_complete;
        return false;
    }
    fill_requests();
    return true;
}

bool BitTorrentPeer::on_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    PieceManage* manage = pieces();
    if (!manage) return true;
    count_empty_bitfield();
    // A peer has to declare interest before it asks; a request without it ends the connection.
    if (!peer_interested_) return false;
    const bool survive_choke = connection_ && connection_->get_capabilities().requests_survive_choke;
    // The peer may have sent this before our choke reached it, so the request is dropped without
    // being held against it. A peer that keeps its queue over a choke may go on asking, and its
    // requests are queued.
    if (choke_sent_ && !survive_choke) return true;
    // A piece the peer says it has is one it cannot need, so asking for it counts as a fault just
    // like an index out of range.
    if (index >= manage->piece_count() || have_.get(index)) return false;
    // A piece we have not verified is no fault of the peer's. A family peer is told so; others get
    // no reply, and the connection stays.
    if (!manage->is_verified(static_cast<std::int32_t>(index))) {
        refuse(index);
        return true;
    }
    // A zero length would come back as a piece message without a block,
    // which reads as a refusal.
    if (length == 0 || length > max_block_length || std::uint64_t{begin} + length > piece_size(index)) return false;
    // The test is "greater than", so the queue can reach max_queued_requests + 1 entries. Requests
    // beyond that are dropped without an answer and without ending the connection.
    if (peer_requests_.size() > max_queued_requests) return true;
    const block_request_t request{index, begin, length};
    // The same block asked for twice is queued once, so repeating a request does not multiply the
    // upload.
    if (std::find(peer_requests_.begin(), peer_requests_.end(), request) != peer_requests_.end()) return true;
    const bool was_idle = peer_requests_.empty();
    peer_requests_.push_back(request);
    // With nothing waiting before, no drained send is coming to serve it.
    if (was_idle) serve_requests();
    return true;
}

bool BitTorrentPeer::on_cancel(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    PieceManage* manage = pieces();
    if (!manage) return true;
    count_empty_bitfield();
    if (index >= manage->piece_count()) return false;
    const block_request_t request{index, begin, length};
    const auto it = std::find(peer_requests_.begin(), peer_requests_.end(), request);
    if (it != peer_requests_.end()) {
        // Its read, when asked for, is forgotten with it.
        const auto at = static_cast<std::size_t>(it - peer_requests_.begin());
        // reads_ covers a leading part of the queue. A request behind that part has no read yet;
        // one inside it takes its read along, so the entries after it stay paired by position.
        if (at < reads_.size()) reads_.erase(reads_.begin() + static_cast<std::ptrdiff_t>(at));
        peer_requests_.erase(it);
    }
    return true;
}

void BitTorrentPeer::lose_piece(std::uint32_t index) {
    if (!have_.get(index)) return;
    // The complete-peer count is corrected before the bit is cleared, because afterwards
    // is_complete would no longer show that the peer had been counted.
    if (have_.is_complete()) pool_.count_complete_peer(false);
    have_.clear(index);
    pool_.on_peer_lost_piece(index);
    // Losing a piece can end interest but not create it, so a peer we do not want anything from
    // needs no new evaluation.
    if (interest_wanted_) update_interest();
}

void BitTorrentPeer::blame_for_piece(std::uint32_t index, std::uint16_t strikes) {
    // An index outside the torrent loses no piece, but the strikes still count.
    if (index < piece_count()) lose_piece(index);
    take_strikes(strikes);
}

void BitTorrentPeer::take_strikes(std::uint16_t strikes) {
    const std::uint16_t had = addr_.strikes;
    // Strikes can rise but not fall, and the same number told twice changes nothing. The drop
    // below is posted when max_strikes is crossed, so later blame does not post it again.
    if (strikes <= had) return;
    addr_.strikes = strikes;
    if (strikes < max_strikes || had >= max_strikes) return;
    forget_seconds_ = forget_struck_out;
    // Not from here: the blame may come while this peer's own block is
    // being stored (receive_block then closes it itself).
    PeerPoolHandler* pool = &pool_;
    sender_.post([pool, this] { pool->drop_peer(this); }, "BitTorrentPeer::struck_out");
}

void BitTorrentPeer::parole() { on_parole_ = true; }

// A piece that passed with this peer as its lone sender proves the peer's data and ends its
// parole. A passed piece with several senders does not lift parole but still raises request_limit,
// which uses no more than the first 16 of them.
void BitTorrentPeer::vouch(bool alone) {
    if (alone) on_parole_ = false;
    if (passed_pieces_ < 0xFFFF) ++passed_pieces_;
}

bool BitTorrentPeer::on_piece_refused(std::uint32_t index) {
    PieceManage* manage = pieces();
    if (!manage) return true;
    count_empty_bitfield();
    if (index >= manage->piece_count()) return false;
    // Requests already sent for the piece stay listed. ask_passed_over_again finds the piece gone
    // from have_ and releases them, or the timeout sweep does.
    lose_piece(index);
    return true;
}

bool BitTorrentPeer::on_block(std::uint32_t index, std::uint32_t begin, const std::uint8_t* data,
                              std::uint32_t length) {
    PieceManage* manage = pieces();
    if (!manage) return true;
    count_empty_bitfield();
    if (index >= manage->piece_count()) return false;
    bool refill = false;
    if (!receive_block(index, begin, data, length, refill)) return false;
    if (!refill) return true;
    // Overdue requests are dealt with before new ones are chosen: those asked again keep their
    // places in the pipeline, and fill_requests tops up what is left.
    ask_passed_over_again();
    fill_requests();
    return true;
}

// False ends the connection, either for too many blocks nobody asked for or for too many strikes.
// refill turns true when the block answered a listed request, and so freed a place for a new one.
bool BitTorrentPeer::receive_block(std::uint32_t index, std::uint32_t begin, const std::uint8_t* data,
                                   std::uint32_t length, bool& refill) {
    refill = false;
    outstanding_request_t answered;
    // Index, begin and length must match exactly; a block of another length counts as unrequested
    // and is not stored.
    if (!our_requests_.erase({index, begin, length}, answered)) {
        // A block cancelled too late is no fault; piece messages nobody
        // asked for beyond that only cost us reading them.
        if (cancels_in_flight_ > 0) {
            --cancels_in_flight_;
            return true;
        }
        // Counted first and compared after, so exactly unrequested_block_allowance such blocks are
        // put up with and the next one ends the connection.
        return ++unrequested_blocks_ <= unrequested_block_allowance;
    }
    const std::int64_t round_trip = Core_Common::timestamp_auto::now() - answered.sent_at;
    // A running average that gives the new sample one eighth: with 200 ms so far and a sample of
    // 280 ms it becomes (200 * 7 + 280) / 8 = 210 ms. Zero means no sample yet, so the first is
    // taken whole.
    request_round_trip_ms_ =
        request_round_trip_ms_ == 0 ? round_trip : (request_round_trip_ms_ * 7 + round_trip) / 8;
    // Requests with a lower serial that are still listed were passed over by the peer.
    // ask_passed_over_again compares against this mark.
    newest_answered_serial_ = std::max(newest_answered_serial_, answered.serial);
    refill = true;
    PieceManage& manage = *pieces();
    if (!task().is_restricted()) {
        // A piece that fails blames its senders through the piece manager
        // (blame_for_piece), this peer too when its data was all of it.
        bool still_requested = false;
        const bool saved = manage.save_block(addr_.serial, static_cast<std::int32_t>(index), begin, length,
                                             reinterpret_cast<const char*>(data),
                                             static_cast<std::int32_t>(download_rate()), still_requested);
        // The same slice had been asked of someone else as well. Those requests are withdrawn now,
        // so the data is not fetched twice; this peer is left out because its request is already
        // off the list.
        if (saved && still_requested) {
            std::wostringstream line;
            // The debug line shows whole KiB within the piece: a block at 16384 with length 16384
            // reads "(16k-32k)".
            line << L"slice BT downloaded OK, cancel other peers. piece: " << index << L"(" << begin / 1024 << L"k-"
                 << (begin + length) / 1024 << L"k)";
            task().debug_info(line.str());
            pool_.cancel_block_at_peers(index, begin, length, this);
            // The extra sources work with offsets in the whole torrent, so the start of the piece
            // is added to the offset inside it.
            task().cancel_slice_at_p2sp_sources(manage.piece_offset(static_cast<std::int32_t>(index)) + begin,
                                                length);
        }
    }
    // Counted even when the block was not saved or the task is restricted, because the bytes came
    // over the line all the same.
    download_meter_.add(static_cast<std::int32_t>(length));
    pool_.count_download(length);
    if (first_block_ms_ == 0) first_block_ms_ = Core_Common::timestamp_auto::now();
    warmup_bytes_ += length;
    adapt_request_depth();
    // save_block may have blamed this very peer through take_strikes. The strikes are looked at
    // after all bookkeeping, so the object is still whole while its own block is being stored.
    return addr_.strikes < max_strikes;
}

void BitTorrentPeer::adapt_request_depth() {
    std::uint64_t rate = download_rate();
    const std::int64_t since_first = first_block_ms_ == 0 ? 0 : Core_Common::timestamp_auto::now() - first_block_ms_;
    const bool warming_up = first_block_ms_ != 0 && since_first < rate_warmup_ms;
    // Early on, the average since the first block may stand in for the meter's rate. With 65536
    // bytes after 50 ms the time counts as 100 ms, giving 655360 bytes per second and a depth of
    // 64. The lower bound also prevents a division by zero for the very first block.
    if (warming_up) {
        // Bytes over the time since the first block, at least 100 ms of it.
        rate = std::max<std::uint64_t>(rate, warmup_bytes_ * 1000 / std::uint64_t(std::max<std::int64_t>(since_first, 100)));
    }
    // One request for each 10 KiB per second: at 2 MiB per second that is 2048 / 10 = 204, about
    // 1.6 seconds of data in 16 KiB blocks.
    std::uint64_t depth = rate / 1024 / 10;
    // Slow start: a peer that answers grows its depth by one per block, so
    // the requests in flight double every round trip until its rate shows.
    if (warming_up) depth = std::max<std::uint64_t>(depth, std::uint64_t{request_depth_} + 1);
    const std::uint32_t limit = request_limit();
    // The lower bound is itself held down to the limit, because clamp needs its low end not to
    // exceed its high end, and a peer without passed pieces may have a limit below
    // min_request_depth.
    request_depth_ = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(depth, std::min(min_request_depth, limit), limit));
}

// The trusted part doubles with each passed piece: after 3 of them it is 8 times
// unproven_request_depth. The shift stops at 16, and the smallest of this, our own maximum and the
// queue length the peer announced wins.
std::uint32_t BitTorrentPeer::request_limit() const {
    const std::uint32_t shift = std::min<std::uint32_t>(passed_pieces_, 16);
    const std::uint64_t trusted = std::uint64_t{unproven_request_depth} << shift;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>({max_request_depth, peer_request_queue_, trusted}));
}

// --- Our requests ------------------------------------------------------------------

bool BitTorrentPeer::has_outstanding(std::uint32_t index, std::uint32_t begin, std::uint32_t length) const {
    return our_requests_.contains({index, begin, length});
}

// Gives the slice back under this peer's serial, so that it can be asked of another source. Each
// path that gives up a request without its block has to come through here.
void BitTorrentPeer::release(const block_request_t& block) {
    pool_.release_slice(block.index, block.begin, block.length, addr_.serial);
}

void BitTorrentPeer::fill_requests() {
    PieceManage* manage = pieces();
    if (!manage || !connection_) return;
    // Requests need our interest and the peer's unchoke, and more than two strikes stop new ones
    // even before the peer is dropped.
    if (!interest_wanted_ || choked_by_peer_ || addr_.strikes > 2) return;
    // Two marks keep the cache from switching requests on and off at one level: going over the
    // limit stops them, and they resume when the cache has fallen below the separate resume mark.
    if (cache_throttle_) {
        if (!task().cache_below_resume()) {
            retry_when_throttled();
            return;
        }
        cache_throttle_ = false;
    } else if (task().cache_over_limit()) {
        cache_throttle_ = true;
        retry_when_throttled();
        return;
    }
    // Lets the piece manager pass over blocks this peer has been asked for already.
    const is_slice_requested_p2sp_conv_func_type skip = [this](std::int32_t piece, std::uint32_t offset,
                                                                std::uint32_t length) {
        return has_outstanding(static_cast<std::uint32_t>(piece), offset, length);
    };
    // A picked block that is already outstanding does not lengthen the list, so the loop condition
    // alone would not end it. After as many repeats as the depth allows, the round gives up.
    std::uint32_t repeats = 0;
    // request_limit is asked again here because the stored depth was computed at the last block,
    // and the limit may have changed since.
    const std::uint32_t depth = std::min(request_depth_, request_limit());
    while (our_requests_.size() < depth && connection_) {
        if (task().is_restricted()) break;
        std::int32_t piece = -1;
        std::uint32_t offset = 0, length = 0;
        // A sender with strikes, or on parole, gets pieces of its own only:
        // bad data mixed with others' convicts no one until the piece
        // passes, and it could spoil piece after piece meanwhile.
        const bool picked =
            addr_.strikes > 0 || on_parole_
                ? manage->pick_block_alone_for_peer(have_, last_piece_, addr_.serial, piece, offset, length)
                : manage->pick_block_for_peer(have_, last_piece_, skip, addr_.serial, piece, offset, length);
        if (!picked) break;
        last_piece_ = piece;
        const auto index = static_cast<std::uint32_t>(piece);
        if (has_outstanding(index, offset, length)) {
            if (++repeats >= depth) break;
            continue;
        }
        // Listed before it is sent, so the next pick skips it and a loss of the connection during
        // the send still returns its slice through on_disconnected. The rising serial keeps the
        // list in sending order.
        our_requests_.push_back({{index, offset, length}, Core_Common::timestamp_auto::now(), next_request_serial_++});
        // A choke or interest change still waiting goes out ahead of the request, so the peer
        // knows of our interest by then. These sends can lose the connection, which is tested
        // again before the request itself.
        update_state();
        if (connection_) send_request(*connection_, index, offset, length);
    }
}

void BitTorrentPeer::retry_when_throttled() {
    // Blocks still on their way try again as they arrive.
    if (!our_requests_.empty() || throttle_timer_.is_armed()) return;
    // With nothing outstanding, no block will arrive to call fill_requests, so a one-shot timer
    // does. While the cache stays too full, that call comes back here and arms it again.
    throttle_timer_.set_timer(throttle_retry_ms, false, throttle_timer_name, [this] { fill_requests(); });
}

// Taken off the list, told to the peer, then released for others. False means the block was not
// outstanding here, and nothing is sent.
bool BitTorrentPeer::cancel_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length) {
    outstanding_request_t cancelled;
    if (!our_requests_.erase({index, begin, length}, cancelled)) return false;
    const block_request_t block = cancelled.block;
    send_cancel_of(block);
    release(block);
    return true;
}

// Each cancel adds to the credit that lets receive_block accept a block already on its way when
// the cancel was sent.
void BitTorrentPeer::send_cancel_of(const block_request_t& block) {
    if (!connection_) return;
    send_cancel(*connection_, block.index, block.begin, block.length);
    // No more can be on their way than we ever keep asked.
    cancels_in_flight_ = std::min(cancels_in_flight_ + 1, max_request_depth);
}

void BitTorrentPeer::cancel_all_requests() {
    // The list is emptied before the loop, so a send or release that leads back to this peer finds
    // no request to handle a second time.
    for (const outstanding_request_t& r : our_requests_.take_all()) {
        send_cancel_of(r.block);
        release(r.block);
    }
}

void BitTorrentPeer::drop_unwanted_requests() {
    PieceManage* manage = pieces();
    if (!manage) return;
    // Collected first, because cancel_request erases from the list that is being walked.
    std::vector<block_request_t> unwanted;
    for (const outstanding_request_t& r : our_requests_) {
        if (!manage->has_piece(static_cast<std::int32_t>(r.block.index))) unwanted.push_back(r.block);
    }
    for (const block_request_t& b : unwanted) cancel_request(b.index, b.begin, b.length);
}

void BitTorrentPeer::sweep_timeouts() {
    // A choking peer owes no answer. Requests that survive its choke would otherwise run out of
    // time while it rightly holds them back.
    if (choked_by_peer_) return;
    const std::int64_t now = Core_Common::timestamp_auto::now();
    std::vector<block_request_t> expired;
    for (const outstanding_request_t& r : our_requests_) {
        if (now - r.sent_at > request_timeout_seconds * 1000) expired.push_back(r.block);
    }
    for (const block_request_t& b : expired) cancel_request(b.index, b.begin, b.length);
    // Asked again at once, and tracked like any request, so that the block
    // is stored when it finally comes.
    if (!expired.empty()) fill_requests();
}

void BitTorrentPeer::ask_passed_over_again() {
    if (!connection_ || choked_by_peer_) return;
    const std::int64_t now = Core_Common::timestamp_auto::now();
    // Late means older than a set number of average round trips, but at least passed_over_min_ms.
    // On a short link, where round trips are tiny, blocks that merely arrive out of order are thus
    // not asked for again.
    const std::int64_t overdue = std::max(passed_over_min_ms, passed_over_round_trips * request_round_trip_ms_);
    // Sent in order, so the passed-over requests old enough lead the list.
    std::size_t n = 0;
    while (n < our_requests_.size() && our_requests_[n].serial < newest_answered_serial_ &&
           now - our_requests_[n].sent_at > overdue)
        ++n;
    if (n == 0) return;
    // Removed from the front and put back at the end with a new serial, which keeps the list
    // sorted by serial and time. The scan above depends on that order, as it stops at the first
    // request that does not qualify.
    std::vector<outstanding_request_t> again = our_requests_.take_front(n);
    bool released = false;
    std::uint32_t resent = 0;
    for (outstanding_request_t& r : again) {
        if (!have_.get(r.block.index)) {
            // The peer said since that it lacks the piece (a refusal): the
            // slice goes to whoever has it.
            send_cancel_of(r.block);
            release(r.block);
            released = true;
            continue;
        }
        // The request gets a fresh time and serial: it is no longer behind the newest answer, and
        // both the overdue test and the timeout start anew.
        r.sent_at = now;
        r.serial = next_request_serial_++;
        our_requests_.push_back(r);
        ++resent;
        // The request stays listed even when the connection is gone, so that on_disconnected still
        // finds its slice and returns it.
        if (!connection_) continue;
        // The cancel keeps a request the peer did queue after all from
        // being queued twice; a block already on its way comes twice and
        // the second is ignored.
        send_cancel_of(r.block);
        send_request(*connection_, r.block.index, r.block.begin, r.block.length);
    }
    requests_asked_again_ += resent;
    if (released) fill_requests();
}

// --- Serving -------------------------------------------------------------------------

void BitTorrentPeer::refuse(std::uint32_t index) {
    // The refusal is a message of the own family. Another kind of peer gets no answer and has to
    // notice by itself.
    if (connection_ && connection_->get_capabilities().same_family) send_piece_refusal(*connection_, index);
}

void BitTorrentPeer::send_block(const block_request_t& request, const std::uint8_t* data) {
    if (!connection_) return;
    send_piece(*connection_, request.index, request.begin, data, request.length);
    upload_meter_.add(static_cast<std::int32_t>(request.length));
    pool_.count_upload(request.length);
}

void BitTorrentPeer::serve_requests() {
    if (choke_wanted_ || peer_requests_.empty() || !connection_) return;
    // A choke or interest change still waiting goes out before any block. If that was an unchoke
    // of a peer with a surviving queue, update_state has served the queue already, which is why
    // the same tests follow once more.
    update_state();
    if (choke_wanted_ || peer_requests_.empty() || !connection_) return;
    last_serve_.reset();
    ask_reads_ahead();
    // Sends about one second's worth of 16 KiB blocks at the present rate: 65536 bytes per second
    // gives 4. The minimum of 1 lets an upload start while the rate is still zero.
    send_ready_heads(std::max<std::size_t>(1, upload_rate() / 16384));
}

void BitTorrentPeer::ask_reads_ahead() {
    PieceManage* manage = pieces();
    // One read ahead for each ten 16 KiB blocks per second: 1638400 bytes per second gives 10,
    // before the clamp to the allowed range.
    const std::size_t wanted = std::clamp<std::size_t>(upload_rate() / 163840, min_reads_ahead, max_reads_ahead);
    while (reads_.size() < std::min(wanted, peer_requests_.size()) && connection_ && !choke_wanted_) {
        // As reads_ pairs with the front of the queue, its size is the position of the first
        // request without a read.
        const block_request_t request = peer_requests_[reads_.size()];
        block_read_t read;
        const int result = manage && !task().is_restricted()
                               ? manage->read_block(static_cast<std::int32_t>(request.index), request.begin,
                                                    request.length, read.data, static_cast<std::int32_t>(upload_rate()))
                               : read_block_refused;
        // Reading an unchecked piece may have told every peer of a bad one
        // meanwhile: the queue must still hold the request asked for.
        if (reads_.size() >= peer_requests_.size() || !(peer_requests_[reads_.size()] == request)) return;
        // A failed read leaves an entry that is neither pending nor has data. send_ready_heads
        // answers it with a refusal when its turn comes, so the queue behind it is not held up.
        if (result != read_block_ok) {
            read.data.reset();
            read.pending = false;
        } else if (read.data) {
            read.pending = false;
        }
        // Without data yet the storage thread reads it; on_block_read
        // brings it.
        reads_.push_back(std::move(read));
    }
}

void BitTorrentPeer::send_ready_heads(std::size_t n) {
    // Requests are answered strictly in order: a head whose read is still pending holds back those
    // behind it, even when their data is there. on_block_read starts the sending again.
    while (n > 0 && !reads_.empty() && !reads_.front().pending && connection_) {
        const block_request_t head = peer_requests_.front();
        // The entry is moved out, which keeps the buffer alive during the send, and both heads are
        // popped before it, so anything the send calls back into sees the two queues in step.
        const block_read_t read = std::move(reads_.front());
        reads_.pop_front();
        peer_requests_.pop_front();
        --n;
        if (read.data) {
            send_block(head, reinterpret_cast<const std::uint8_t*>(read.data->data()) + read.offset);
        } else {
            refuse(head.index);
        }
    }
}

void BitTorrentPeer::on_block_read(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                                   const boost::shared_ptr<Core_Common::vector_buffer>& data) {
    // Marked even while choking: a peer that keeps its queue over a choke
    // is served from it once unchoked.
    const std::uint64_t end = std::uint64_t{begin} + length;
    // One finished read may cover several queued requests, so the whole list is searched and each
    // pending request that lies inside the range is marked.
    bool answered = false;
    for (std::size_t i = 0; i < reads_.size(); ++i) {
        block_read_t& read = reads_[i];
        const block_request_t& request = peer_requests_[i];
        if (!read.pending || request.index != index || request.begin < begin ||
            std::uint64_t{request.begin} + request.length > end) {
            continue;
        }
        read.pending = false;
        answered = true;
        // Missing or short data leaves the request marked as done but empty, which turns it into a
        // refusal once it is at the head.
        if (data && data->size() >= length) {
            read.data = data;
            // The position of the request within the shared buffer: a read from 0 to 65536 serves
            // a request at 32768 from offset 32768.
            read.offset = request.begin - begin;
        }
    }
    if (answered) serve_requests();
}

// --- State -----------------------------------------------------------------------------

void BitTorrentPeer::set_choke(bool choke) {
    if (choke_wanted_ && !choke) pool_.count_unchoked(true);
    if (!choke_wanted_ && choke) pool_.count_unchoked(false);
    choke_wanted_ = choke;
}

void BitTorrentPeer::update_state() {
    if (!connection_) return;
    if (choke_wanted_ != choke_sent_) {
        send_choke(*connection_, choke_wanted_);
        // Set before serve_requests below, which calls update_state again: with the old value
        // still in place, that call would send the unchoke once more and go on without end.
        choke_sent_ = choke_wanted_;
        const bool survive_choke = connection_->get_capabilities().requests_survive_choke;
        if (!choke_sent_ && survive_choke) {
            // The queue outlived the choke and nothing else would start it again, so it is served
            // now.
            serve_requests();
        } else if (choke_sent_ && !survive_choke) {
            // The peer takes a choke as the end of its requests and will ask again after an
            // unchoke. Keeping them would send blocks it no longer waits for.
            peer_requests_.clear();
            reads_.clear();
        }
    }
    if (connection_ && interest_wanted_ != interest_sent_) {
        send_interested(*connection_, interest_wanted_);
        interest_sent_ = interest_wanted_;
    }
}

// Unlike a choke, a change of interest is sent from here at once and does not wait for
// update_state.
void BitTorrentPeer::set_interest_now(bool interested) {
    interest_wanted_ = interested;
    if (connection_ && interest_wanted_ != interest_sent_) {
        send_interested(*connection_, interest_wanted_);
        interest_sent_ = interest_wanted_;
    }
}

void BitTorrentPeer::update_interest() {
    PieceManage* manage = pieces();
    if (!manage) return;
    interest_evaluated_.reset();
    interest_pending_ = false;
    const bool interested = manage->peer_has_needed_piece(have_);
    if (interested) {
        set_interest_now(true);
        fill_requests();
    } else {
        // Losing interest is just recorded, and update_state sends it with a later change or
        // request. If interest returns before that, the wanted and sent values agree again and the
        // peer gets no message at all.
        interest_wanted_ = false;
    }
}

void BitTorrentPeer::update_interest_later() {
    // Comparing the whole of have_ with what we need is done at most once per
    // interest_delay_seconds on this path. A call that comes sooner leaves a mark, and on_timer
    // catches up.
    if (!interest_evaluated_.is_started() || interest_evaluated_.elapsed_seconds() >= interest_delay_seconds) {
        update_interest();
    } else {
        interest_pending_ = true;
    }
}

void BitTorrentPeer::offer_piece(std::uint32_t index) {
    offered_.set(index);
    if (!connection_) return;
    // Unlike our own haves, an offer goes out at once: the round waits for
    // it to spread.
    std::uint8_t body[4];
    Core_Common::write_be32(body, index);
    send_peer_message(sizeof body, 0, *connection_, msg_have, body, false, nullptr);
}

void BitTorrentPeer::announce_have(std::uint32_t index, bool send) {
    if (send && connection_) send_have(*connection_, index);
    // The piece we just finished may have been the last one we wanted from this peer. If the peer
    // does not have it, nothing about our interest can have changed.
    if (interest_wanted_ && have_.get(index)) update_interest_later();
}

// --- Timer ----------------------------------------------------------------------------

void BitTorrentPeer::on_timer() {
    sweep_timeouts();
    // Carries out the evaluation that update_interest_later put off.
    if (interest_pending_ && interest_evaluated_.elapsed_seconds() >= interest_delay_seconds) update_interest();
    // The stopwatch has not been started on the first tick, so the first report goes out then and
    // later ones keep the interval. Peer exchange below works the same way.
    if (!rate_report_time_.is_started() || rate_report_time_.elapsed_seconds() >= rate_report_seconds) {
        rate_report_time_.reset();
        send_rate_report();
    }
    if (!pex_time_.is_started() || pex_time_.elapsed_seconds() >= peer_exchange_seconds) {
        pex_time_.reset();
        send_peer_exchange();
    }
}

void BitTorrentPeer::send_rate_report() {
    if (!connection_ || !connection_->get_capabilities().rate_report) return;
    // The namespace is spelled out because the member of the same name hides the free function.
    Core_BitTorrent::send_rate_report(*connection_, make_rate_report(download_rate(), upload_rate(),
                                                                     download_meter_.get_total(),
                                                                     upload_meter_.get_total()));
}

void BitTorrentPeer::send_peer_exchange() {
    if (!connection_ || task().is_private() || !task().peer_exchange_enabled()) return;
    const peer_capabilities_t caps = connection_->get_capabilities();
    if (caps.peer_exchange) {
        // With family extensions on, the list waits until the peer has authenticated;
        // on_family_authenticated sends one at that point.
        if (global_options().family_extensions && !caps.authenticated) return;
        // The first round sends the full list and later rounds what is new. An empty list is not
        // sent.
        std::vector<family_peer_entry_t> entries = pex_full_ ? pool_.build_family_list_full() : pool_.family_list_new();
        pex_full_ = false;
        if (entries.empty()) return;
        family_peer_entry_t own;
        own.port = listen_port();
        std::memcpy(own.peer_id, current_peer_id(), 20);
        // Our own entry goes first: on_family_peer_list takes the port of the first entry as the
        // sender's listening port.
        entries.insert(entries.begin(), own);
        send_peer_list(*connection_, entries);
        return;
    }
    // An id of zero means the peer did not offer this message. Without a delta nothing is sent
    // even if the full list is still due, and pex_full_ then stays set for a later round.
    if (their_ut_pex_ == 0 || !pool_.has_pex_delta()) return;
    send_extended(*connection_, their_ut_pex_, pex_full_ ? pool_.build_pex_full() : pool_.pex_delta());
    pex_full_ = false;
}

// --- Extension protocol ------------------------------------------------------------------

bool BitTorrentPeer::on_extended_handshake(const extended_handshake_t& handshake) {
    // The remote port of an incoming connection is not the one the peer listens on, so its port is
    // unknown until it tells us. A known port is not replaced.
    if (handshake.has_listen_port && addr_.port == 0) {
        addr_.port = handshake.listen_port;
        pool_.peer_update_port(addr_.ip, addr_.port);
    }
    if (handshake.has_your_ip) Core_Common::InterfaceClientStatus::set_ip_from_peer(handshake.your_ip);
    // The first announced size stands, and a later handshake cannot change it.
    if (handshake.has_metadata_size && metadata_.announced_size() == 0) {
        metadata_.set_announced_size(handshake.metadata_size);
        pool_.note_metadata_size(handshake.metadata_size);
    }
    if (handshake.has_request_queue) {
        peer_request_queue_ = handshake.request_queue;
        // The peer may accept fewer requests than we planned, so the depth is cut at once and not
        // at the next block.
        request_depth_ = std::min(request_depth_, request_limit());
    }
    their_ut_metadata_ = handshake.ut_metadata_id;
    if (handshake.ut_pex_id != 0) {
        their_ut_pex_ = handshake.ut_pex_id;
        pex_full_ = true;
    }
    // The fetch needs both the peer's message id and the size, and either may come in a later
    // handshake than the other.
    if (their_ut_metadata_ != 0 && metadata_.announced_size() != 0) start_metadata_download();
    return true;
}

void BitTorrentPeer::start_metadata_download() {
    // Family peers are left out because they are asked for the whole torrent through
    // request_torrent_from_family.
    if (!connection_ || !task().is_fetching_metadata() || peer_id_is_own_family(peer_id_)) return;
    if (metadata_.fetching() || their_ut_metadata_ == 0) return;
    const std::uint64_t size = metadata_.announced_size();
    // The claim stands last in the test, so it is not taken for a size that is refused. Whoever
    // holds it must give it back, as the next line does when the start fails.
    if (size == 0 || size > MetadataExchange::max_fetch_size || !pool_.claim_metadata_fetch(this, size)) return;
    if (!metadata_.start(*connection_, their_ut_metadata_)) pool_.release_metadata_fetch(this, false);
}

void BitTorrentPeer::request_torrent_from_family() { task().request_torrent_from_peer(addr_.ip, addr_.port); }

bool BitTorrentPeer::on_metadata_message(const metadata_message_t& message) {
    if (!connection_ || their_ut_metadata_ == 0) return true;
    switch (message.msg_type) {
    case metadata_request: {
        const std::string& info = task().metadata();
        // A null pointer tells the exchange that we have no metadata to give.
        metadata_.on_request(*connection_, their_ut_metadata_, message.piece, info.empty() ? nullptr : &info);
        return true;
    }
    case metadata_data: {
        // Data that arrives after the metadata came from elsewhere is ignored.
        if (!task().is_fetching_metadata()) return true;
        std::string info;
        switch (metadata_.on_data(*connection_, their_ut_metadata_, message, task_info_hash(), info)) {
        case MetadataExchange::data_close:
            return false;  // the departure hands the fetch on
        case MetadataExchange::data_complete:
            // The claim goes back before the task receives the metadata, since the task then
            // leaves the fetching state in which the claim has a meaning.
            pool_.release_metadata_fetch(this, false);
            task().on_metadata_received(info);
            return true;
        case MetadataExchange::data_mismatch:
            // The true sets a fetch whose data did not match the info hash apart from one that
            // just ended. The peer stays connected.
            pool_.release_metadata_fetch(this, true);
            return true;
        default:
            return true;
        }
    }
    default:
        return true;
    }
}

bool BitTorrentPeer::admit_peer_exchange(std::size_t listed, std::size_t& taken) {
    // The budget decides from the time and the number listed how many addresses may be used and
    // returns that in taken. When it refuses, the caller ends the connection and the forget time
    // is set here.
    if (pex_budget_.admit(Core_Common::timestamp_auto::now(), listed, taken)) return true;
    forget_seconds_ = forget_dropped;
    return false;
}

bool BitTorrentPeer::on_pex_message(const std::vector<pex_peer_t>& added) {
    // A private task exchanges no peers; a stray message is ignored.
    if (!peer_exchange_allowed()) return true;
    std::size_t taken = 0;
    if (!admit_peer_exchange(added.size(), taken)) return false;
    // Each address learned this way carries the origin of the peer that named it, so the pool can
    // tell who it came from.
    const peer_origin_t origin = peer_exchange_origin(addr_.ip, addr_.port);
    for (std::size_t i = 0; i < taken; ++i)
        pool_.peer_put_into_new({.ip = added[i].ip, .port = added[i].port, .source = peer_source_pex, .origin = origin});
    return true;
}

// --- Own family ----------------------------------------------------------------------------

bool BitTorrentPeer::peer_exchange_allowed() const { return !task().is_private() && task().peer_exchange_enabled(); }

std::uint64_t BitTorrentPeer::task_total_size() const { return task().total_size(); }

std::uint16_t BitTorrentPeer::listen_port() const { return Core_Socket::get_listen_port(); }

std::vector<family_peer_entry_t> BitTorrentPeer::family_peer_list_entries() { return pool_.build_family_list_full(); }

bool BitTorrentPeer::on_family_peer_list(const std::vector<family_peer_entry_t>& entries) {
    if (!peer_exchange_allowed() || entries.empty()) return true;
    // A peer that connected to us reveals its listening port in its own first entry. With that the
    // torrent can be requested, which on_connected had to leave out while the port was zero.
    if (addr_.port == 0 && entries.front().port != 0) {
        addr_.port = entries.front().port;
        pool_.peer_update_port(addr_.ip, addr_.port);
        if (task().is_fetching_metadata()) request_torrent_from_family();
    }
    std::size_t taken = 0;
    if (!admit_peer_exchange(entries.size(), taken)) return false;
    const peer_origin_t origin = peer_exchange_origin(addr_.ip, addr_.port);
    for (std::size_t i = 0; i < taken; ++i)
        pool_.peer_put_into_new({.ip = entries[i].ip, .port = entries[i].port, .source = peer_source_pex, .origin = origin});
    return true;
}

void BitTorrentPeer::on_family_authenticated() {
    if (!connection_) return;
    const peer_capabilities_t caps = connection_->get_capabilities();
    if (caps.peer_exchange) send_family_peer_list(*connection_, *this, 0);
    if (caps.rate_report) send_rate_report();
}

void BitTorrentPeer::on_family_size_mismatch() { forget_seconds_ = forget_size_mismatch; }

void BitTorrentPeer::on_family_rate_report(const family_rate_report_t& report) { reported_ = report; }

void BitTorrentPeer::on_long_padding_wanted() {
    PeerPoolHandler* pool = &pool_;
    // Posted, so the reconnect starts after the handshake code that called this has returned.
    sender_.post([pool, this] { pool->reconnect_long_padding(this); }, "BitTorrentPeer::reconnect_long_padding");
}

void BitTorrentPeer::set_upload_limit(std::uint32_t bytes_per_second) {
    // The limit lives in the connection alone. Without one the value is dropped, and
    // get_upload_limit reports 0.
    if (connection_) connection_->set_send_limit(bytes_per_second);
}

std::uint32_t BitTorrentPeer::get_upload_limit() const { return connection_ ? connection_->send_limit() : 0; }

bool BitTorrentPeer::is_family_authenticated() const {
    return connection_ && connection_->get_capabilities().authenticated;
}

// --- Display ---------------------------------------------------------------------------------

std::string BitTorrentPeer::client_text() const {
    // The peer id has a column of its own beside this text.
    std::string text = peer_id_to_known_client_name(peer_id_);
    if (encryption_level_ == 1) text += "*DHE*";
    if (encryption_level_ == 2) text += "*DHEv2*";
    const peer_capabilities_t caps = connection_ ? connection_->get_capabilities() : peer_capabilities_t{};
    // Each capability has a fixed place and shows an underscore when absent: a peer with all but
    // surviving requests reads "[AP_R]".
    if (Core_Common::core_debug_enabled && caps.same_family) {
        text += '[';
        text += caps.authenticated ? 'A' : '_';
        text += caps.peer_exchange ? 'P' : '_';
        text += caps.requests_survive_choke ? 'C' : '_';
        text += caps.rate_report ? 'R' : '_';
        text += ']';
    }
    if (caps.rate_report) {
        // Shown in whole KiB and left out below one: 2500000 bytes uploaded reads "[U:2441]".
        if (reported_.uploaded / 1024 != 0) text += "[U:" + std::to_string(reported_.uploaded / 1024) + "]";
        if (reported_.download_rate / 1024 != 0) text += "[D:" + std::to_string(reported_.download_rate / 1024) + "]";
    }
    return text;
}

std::string BitTorrentPeer::peer_id_text() const {
    // An id of zeros means none is known yet and gives an empty text in place of forty zeros.
    if (Core_Common::all_zero({peer_id_, 20})) return {};
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : peer_id_) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

namespace {

// Runs of consecutive 16 KiB slices of one piece: "<piece,first-last>".
template <class Range>
void write_slice_runs(std::ostream& out, const Range& blocks) {
    // Merges blocks that follow each other in list order. For piece 5 with begins 0, 16384, 32768
    // and 65536 the output is "<5,0-2><5,4>". The list is not sorted first, so neighbours that are
    // apart in it stay separate runs.
    bool open = false;
    std::uint32_t piece = 0, first = 0, last = 0;
    const auto flush = [&] {
        // Nothing is open at the first block or after an empty list, and then no empty brackets
        // are written.
        if (!open) return;
        out << '<' << piece << ',' << first;
        if (last != first) out << '-' << last;
        out << '>';
    };
    for (const block_request_t& b : blocks) {
        const std::uint32_t slice = b.begin / 16384;
        if (open && b.index == piece && slice == last + 1) {
            last = slice;
            continue;
        }
        flush();
        open = true;
        piece = b.index;
        first = last = slice;
    }
    flush();
}

}  // namespace

std::string BitTorrentPeer::state_text() const {
    std::ostringstream out;
    // In order: our interest, the peer's choke, the peer's interest, our choke. "I_i_" is thus a
    // peer where both sides are interested and neither chokes.
    out << (interest_wanted_ ? 'I' : '_') << (choked_by_peer_ ? 'c' : '_') << (peer_interested_ ? 'i' : '_')
        << (choke_wanted_ ? 'C' : '_');
    if (Core_Common::core_debug_enabled) {
        if (connection_) connection_->write_socket_status(out);
        out << "|0| Dn:";
        std::vector<block_request_t> ours;
        // Our requests carry a time and a serial as well, so their blocks are copied out for the
        // writer, which takes plain block requests.
        for (const outstanding_request_t& r : our_requests_) ours.push_back(r.block);
        write_slice_runs(out, ours);
        out << " Up:";
        write_slice_runs(out, peer_requests_);
        out << " [disconnP:" << pool_score_ << "] [P:" << choke_score_ << "]";
    }
    return out.str();
}

}  // namespace Core_BitTorrent
