#pragma once
// One BitTorrent peer of one task: its address record, its connection, what
// it has and wants, our request pipeline to it, its requests to us and the
// rate meters. The pool creates and files it; the handshake layer and the
// message layer call it; the piece manager chooses the blocks and stores the
// data. GUI thread only.
#include "core/bittorrent/base/bit_field.h"
#include "core/bittorrent/base/peer_addr.h"
#include "core/bittorrent/peer/outstanding_requests.h"
#include "core/bittorrent/peer/peer_base.h"
#include "core/bittorrent/peer/peer_exchange_budget.h"
#include "core/bittorrent/peer/peer_strike_book.h"
#include "core/bittorrent/protocol/handshake_peer_handler.h"
#include "core/bittorrent/protocol/metadata_exchange.h"
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/bittorrent/protocol/peer_message_handler.h"
#include "core/common/message_sender.h"
#include "core/common/pool_allocate_fast.h"
#include "core/common/speed_meter.h"
#include "core/common/timer_queue.h"
#include "core/common/timestamp.h"
#include "core/common/vector_buffer.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class PeerPoolHandler;
class PeerTaskHandler;
class PieceManage;

class BitTorrentPeer : public Core_Common::pool_allocate_fast<BitTorrentPeer, 32, 4096>,
                       public PeerBase,
                       public HandshakePeerHandler,
                       public PeerMessageHandler {
public:
    using meter_t = Core_Common::SpeedMeter<16>;

    static constexpr const char* timer_name = "BitTorrentPeer";
    static constexpr const char* throttle_timer_name = "BitTorrentPeer::throttle";
    // While too much waits to be written, requesting is tried again this
    // often when no arriving block would try it.
    static constexpr std::uint32_t throttle_retry_ms = 100;
    static constexpr std::int32_t timer_seconds = 30;
    static constexpr std::int64_t request_timeout_seconds = 300;
    static constexpr std::int64_t interest_delay_seconds = 60;
    static constexpr std::int64_t rate_report_seconds = 180;
    static constexpr std::int64_t peer_exchange_seconds = 60;
    static constexpr std::uint32_t max_block_length = 65536;
    // A request arriving while more than this many wait is ignored; the
    // extended handshake announces it.
    static constexpr std::size_t max_queued_requests = extended_request_queue;
    // Reads asked ahead of the head of the peer's queue: 100 ms of its
    // upload rate in 16 KiB blocks, within these bounds. The queue itself
    // holds only records; the bytes read wait for their turn here, so a
    // peer never holds more than max_reads_ahead blocks.
    static constexpr std::size_t min_reads_ahead = 4;
    static constexpr std::size_t max_reads_ahead = 64;
    static constexpr std::uint32_t min_request_depth = 6;
    // Requests kept outstanding follow the peer's rate: 160 ms of its data
    // in flight, at most 500 blocks (8 MiB of 16 KiB blocks), and never more
    // than the peer said it queues. A fast peer's blocks spend milliseconds
    // on their way here (its send buffer, both sockets, our socket thread's
    // beat, the window thread's tick) and those requests count as in flight:
    // with 250 a local seeder at 200-300 MB/s held only 90-160 of ours, and
    // an empty queue there is a pause of the download.
    static constexpr std::uint32_t max_request_depth = 500;
    // A peer none of whose data has passed a check yet keeps this many
    // requests at most, twice as many after each piece of its that passed:
    // what junk it can send before the first verdict on it stays small,
    // while an honest peer reaches the full depth within a few pieces.
    static constexpr std::uint32_t unproven_request_depth = 16;
    // What a peer that announces no "reqq" is taken to queue (libtorrent
    // assumes the same). Requests beyond a peer's queue are dropped without
    // a word unless it speaks the fast extension.
    static constexpr std::uint32_t unannounced_request_queue = 250;
    // A request the peer passed over (a later one was answered) is taken as
    // dropped once it is this many of the peer's round trips old, and at
    // least passed_over_min_ms; it is then cancelled and asked again.
    static constexpr std::int64_t passed_over_round_trips = 4;
    static constexpr std::int64_t passed_over_min_ms = 1500;
    // Until the peer has delivered for this long its rate is measured from
    // its first block, and every block answered lets one more be asked.
    static constexpr std::int64_t rate_warmup_ms = 2000;
    static constexpr std::uint16_t max_strikes = PeerStrikeBook::strikes_to_ban;
    // Blocks nobody asked for that a peer may send beyond those it may still
    // have had on their way when we cancelled them; one more closes the
    // connection.
    static constexpr std::uint32_t unrequested_block_allowance = 8;
    // Forget times (seconds) that file the address as banned.
    static constexpr std::uint32_t forget_dropped = 300;
    static constexpr std::uint32_t forget_both_complete = 600;
    static constexpr std::uint32_t forget_size_mismatch = 1200;
    // A peer struck out by bad data is kept away for ten days, as the
    // choking round bans it.
    static constexpr std::uint32_t forget_struck_out = PeerStrikeBook::keep_ms / 1000;

    BitTorrentPeer(PeerPoolHandler& pool, const peer_addr_t& addr);
    ~BitTorrentPeer() override;
    BitTorrentPeer(const BitTorrentPeer&) = delete;
    BitTorrentPeer& operator=(const BitTorrentPeer&) = delete;

    // --- PeerBase ----------------------------------------------------------
    bool connect() override;
    void disconnect() override;
    void on_connected() override;
    void on_disconnected() override;
    BitTorrentProtocolHandshake* get_link() const override { return connection_; }
    bool is_incoming() const override;

    // An incoming connection adopts this peer (the pool does it).
    void attach(BitTorrentProtocolHandshake* connection) { connection_ = connection; }

    // --- HandshakePeerHandler ------------------------------------------------
    const std::uint8_t* task_info_hash() const override;
    void on_tcp_connected() override { tcp_connected_ = true; }
    void on_connect_failed(const boost::system::error_code& error) override;
    void on_handshake_complete(const std::uint8_t* peer_id, std::uint8_t encryption_level) override;
    std::uint32_t wire_group_id() const override;
    std::int32_t on_message_bytes(const char* data, std::uint32_t length) override;
    void on_send_drained() override { serve_requests(); }
    void on_link_closed() override;

    // --- PeerMessageHandler --------------------------------------------------
    bool on_choke() override;
    bool on_unchoke() override;
    bool on_interested() override;
    bool on_not_interested() override;
    bool on_have(std::uint32_t index) override;
    bool on_bitfield(const std::uint8_t* bits, std::uint32_t length) override;
    bool on_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length) override;
    bool on_cancel(std::uint32_t index, std::uint32_t begin, std::uint32_t length) override;
    bool on_piece_refused(std::uint32_t index) override;
    bool on_block(std::uint32_t index, std::uint32_t begin, const std::uint8_t* data, std::uint32_t length) override;
    bool on_extended_handshake(const extended_handshake_t& handshake) override;
    bool on_metadata_message(const metadata_message_t& message) override;
    bool on_pex_message(const std::vector<pex_peer_t>& added) override;
    bool peer_exchange_allowed() const override;
    std::uint64_t task_total_size() const override;
    std::uint16_t listen_port() const override;
    std::vector<family_peer_entry_t> family_peer_list_entries() override;
    bool on_family_peer_list(const std::vector<family_peer_entry_t>& entries) override;
    void on_family_authenticated() override;
    void on_family_size_mismatch() override;
    void on_family_rate_report(const family_rate_report_t& report) override;
    void on_long_padding_wanted() override;

    // --- Requests and serving ------------------------------------------------
    void fill_requests();
    void cancel_all_requests();
    // Cancels that request when it is outstanding here (cancel message, slice
    // released); true when it was.
    bool cancel_request(std::uint32_t index, std::uint32_t begin, std::uint32_t length);
    // Cancels the requests for pieces that are no longer wanted.
    void drop_unwanted_requests();
    void sweep_timeouts();
    // Cancels and asks again the requests the peer passed over for longer
    // than the passed-over time: runs on every block and in the pool's round.
    void ask_passed_over_again();
    void serve_requests();
    // A storage-thread read of [begin, begin + length) of the piece finished
    // (a block, or a whole piece the cache loaded); every block of the
    // peer's queue it holds and that waits for its read is answered, in the
    // queue's order. data null when it failed: those blocks are refused.
    void on_block_read(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                       const boost::shared_ptr<Core_Common::vector_buffer>& data);
    // The peer sent bad data into the piece: it loses the piece (we ask it
    // no more for it) and its address now has `strikes` (take_strikes).
    void blame_for_piece(std::uint32_t index, std::uint16_t strikes);
    // Its address now has `strikes` (the pool counts them by address); at
    // max_strikes it is banned and its connection closed (right after the
    // current message).
    void take_strikes(std::uint16_t strikes);
    // Its data was in a piece that failed beside other peers' data: until a
    // piece of its own data alone passes, it is asked only for pieces no
    // other source is in, so its next bad piece convicts it at once.
    void parole();
    // Its data was in a piece that passed (`alone`: all of it); that ends a
    // parole and deepens the queue (unproven_request_depth).
    void vouch(bool alone);
    bool on_parole() const { return on_parole_; }
    std::uint32_t passed_pieces() const { return passed_pieces_; }
    void announce_have(std::uint32_t index, bool send);
    // Super-seeding: the piece is offered to this peer by a have.
    void offer_piece(std::uint32_t index);
    void set_choke(bool choke);
    void update_state();
    void update_interest();
    void update_interest_later();
    void send_rate_report();
    void send_peer_exchange();
    bool is_family_authenticated() const;
    // The connection's upload limit in bytes per second (0: none).
    void set_upload_limit(std::uint32_t bytes_per_second);
    std::uint32_t get_upload_limit() const;
    void start_metadata_download();
    void request_torrent_from_family();
    // The 30-second timer.
    void on_timer();

    // --- Display -------------------------------------------------------------
    std::string client_text() const;
    std::string peer_id_text() const;
    std::string state_text() const;

    // --- State read by the pool, the choking round and the tests ------------
    std::uint32_t download_rate() { return static_cast<std::uint32_t>(download_meter_.average()); }
    std::uint32_t upload_rate() { return static_cast<std::uint32_t>(upload_meter_.average()); }
    bool has_outstanding(std::uint32_t index, std::uint32_t begin, std::uint32_t length) const;
    const OutstandingRequests& outstanding() const { return our_requests_; }
    const std::deque<block_request_t>& queued_requests() const { return peer_requests_; }
    const BitField& bitfield() const { return have_; }
    bool bitfield_counted() const { return bitfield_counted_; }
    bool is_complete() const { return have_.is_complete(); }
    bool choked_by_peer() const { return choked_by_peer_; }
    bool peer_interested() const { return peer_interested_; }
    bool choke_wanted() const { return choke_wanted_; }
    bool interest_wanted() const { return interest_wanted_; }
    bool choke_sent() const { return choke_sent_; }
    bool interest_sent() const { return interest_sent_; }
    PeerPoolHandler& pool() const { return pool_; }

    // --- The address and what the pool keeps about the peer -----------------
    const peer_addr_t& addr() const { return addr_; }
    // Its address carries `strikes` (the pool counts them by address);
    // unlike take_strikes nothing else follows.
    void record_strikes(std::uint16_t strikes) { addr_.strikes = strikes; }
    // How the next outgoing attempt to its address starts (peer_reach_enum).
    void set_reach(std::uint8_t reach) { addr_.flags = reach; }
    // Failed connects its address had when it was dialled again, and since.
    std::uint16_t connect_failures() const { return connect_failures_; }
    void set_connect_failures(std::uint16_t failures) { connect_failures_ = failures; }
    // Its 20-byte id as the handshake gave it (zeros before).
    const std::uint8_t* peer_id() const { return peer_id_; }
    void set_peer_id(const std::uint8_t* id);
    bool tcp_connected() const { return tcp_connected_; }
    // When it goes its address is filed as banned for that long (0: it is
    // not banned).
    std::uint32_t forget_seconds() const { return forget_seconds_; }
    void forget_for(std::uint32_t seconds) { forget_seconds_ = seconds; }
    meter_t& download_meter() { return download_meter_; }
    const meter_t& download_meter() const { return download_meter_; }
    meter_t& upload_meter() { return upload_meter_; }
    const meter_t& upload_meter() const { return upload_meter_; }
    // Sizes of the pieces the peer announces: its own download rate.
    meter_t& announced_meter() { return announced_meter_; }
    const meter_t& announced_meter() const { return announced_meter_; }
    // Since the handshake completed.
    Core_Common::timestamp_manual& connected_time() { return connected_time_; }
    const Core_Common::timestamp_manual& connected_time() const { return connected_time_; }
    // 0 plain, 1 short padding, 2 long padding: how connect starts, then
    // what the handshake agreed.
    std::uint8_t encryption_level() const { return encryption_level_; }
    void set_encryption_level(std::uint8_t level) { encryption_level_ = level; }
    // This attempt is the one made at once with the other encryption after
    // a refused handshake; it is not repeated at once again.
    void mark_encryption_retry() { encryption_retry_ = true; }
    // Super-seeding: the pieces offered to it.
    const BitField& offered() const { return offered_; }
    std::uint32_t request_depth() const { return request_depth_; }
    // Requests cancelled and asked again because the peer passed them over.
    std::uint32_t requests_asked_again() const { return requests_asked_again_; }
    // The pool's score of it in its last round (the lowest goes first).
    std::uint32_t pool_score() const { return pool_score_; }
    void set_pool_score(std::uint32_t score) { pool_score_ = score; }
    // Requesting waits for the piece cache to write out.
    bool cache_throttled() const { return cache_throttle_; }
    // Sets request_depth from the measured rate; runs on every block and in
    // the pool's round.
    void adapt_request_depth();
    // The most requests kept outstanding at this peer.
    std::uint32_t request_limit() const;
    // Arms the short retry of a throttled fill_requests.
    void retry_when_throttled();

private:
    PeerTaskHandler& task() const;
    // What peer exchange from this peer may still add; false when the
    // message floods (the peer is kept away as a dropped one and the
    // connection closes). `taken`: how many of its first addresses to use.
    bool admit_peer_exchange(std::size_t listed, std::size_t& taken);
    PeerExchangeBudget pex_budget_;
    // The first block's arrival (0 before) and the bytes since, for the
    // rate before the meter has whole seconds.
    std::int64_t first_block_ms_ = 0;
    std::uint64_t warmup_bytes_ = 0;
    // Cancels sent whose blocks may still arrive, and blocks that arrived
    // unrequested beyond them.
    std::uint32_t cancels_in_flight_ = 0;
    std::uint32_t unrequested_blocks_ = 0;
    bool on_parole_ = false;
    // Pieces with its data in them that passed their check.
    std::uint32_t passed_pieces_ = 0;
    void send_cancel_of(const block_request_t& block);
    // The piece manager while the task has its metadata; null otherwise
    // (every standard handler then accepts and does nothing).
    PieceManage* pieces() const;
    std::uint32_t piece_count() const;
    std::uint32_t piece_size(std::uint32_t index) const;
    // Counts an empty bit field for a peer that sent none before its first
    // standard message.
    void count_empty_bitfield();
    void set_interest_now(bool interested);
    // The head request is answered with data (counted) or refused.
    void send_block(const block_request_t& request, const std::uint8_t* data);
    // Asks for the reads of the queue's first requests, up to the reads
    // ahead the upload rate allows; never waits for one.
    void ask_reads_ahead();
    // Sends the heads of the queue whose reads are done (refusing those that
    // could not be read), at most n.
    void send_ready_heads(std::size_t n);
    // A request we cannot serve: own-family peers read a piece refusal;
    // other clients take a piece message without a requested block as a
    // protocol error, so for them the request is dropped silently.
    void refuse(std::uint32_t index);
    void release(const block_request_t& block);
    // False when the connection must close.
    bool receive_block(std::uint32_t index, std::uint32_t begin, const std::uint8_t* data, std::uint32_t length,
                       bool& refill);
    // The peer announced `index`: availability, its announced rate and our
    // interest follow. False when it had the piece already.
    bool gain_piece(std::uint32_t index);
    void lose_piece(std::uint32_t index);

    peer_addr_t addr_;
    std::uint16_t connect_failures_ = 0;
    std::uint8_t peer_id_[20] = {};
    bool tcp_connected_ = false;
    std::uint32_t forget_seconds_ = 0;
    meter_t download_meter_;
    meter_t upload_meter_;
    meter_t announced_meter_;
    Core_Common::timestamp_manual connected_time_;
    std::uint8_t encryption_level_ = 0;
    bool encryption_retry_ = false;
    BitField offered_;
    std::uint32_t request_depth_ = min_request_depth;
    // The requests the peer queues: its "reqq", or unannounced_request_queue.
    std::uint32_t peer_request_queue_ = unannounced_request_queue;
    // Smoothed time from a request to its block, ms (0 before the first).
    std::int64_t request_round_trip_ms_ = 0;
    std::uint32_t requests_asked_again_ = 0;
    std::uint32_t choke_score_ = 1;
    std::uint32_t pool_score_ = 10000;
    family_rate_report_t reported_;
    bool cache_throttle_ = false;

    PeerPoolHandler& pool_;
    BitTorrentProtocolHandshake* connection_ = nullptr;
    Core_Common::message_sender sender_;
    Core_Common::timer_handle timer_;
    Core_Common::timer_handle throttle_timer_;
    BitField have_;
    bool bitfield_counted_ = false;
    bool choked_by_peer_ = true;
    bool peer_interested_ = false;
    bool choke_wanted_ = true;
    bool interest_wanted_ = false;
    bool choke_sent_ = true;
    bool interest_sent_ = false;
    bool disconnected_ = false;
    // The reads asked for the first reads_.size() requests of the queue, in
    // its order.
    struct block_read_t {
        bool pending = true;  // the storage thread has it
        // The bytes holding the block at offset; null (once not pending)
        // for a block that is refused.
        boost::shared_ptr<Core_Common::vector_buffer> data;
        std::uint32_t offset = 0;
    };
    std::deque<block_read_t> reads_;
    Core_Common::timestamp_manual interest_evaluated_;
    bool interest_pending_ = false;
    std::deque<block_request_t> peer_requests_;
    // In the order sent (serials and send times ascending).
    OutstandingRequests our_requests_;
    std::uint64_t next_request_serial_ = 1;
    // The serial of the newest request the peer answered.
    std::uint64_t newest_answered_serial_ = 0;
    std::int32_t last_piece_ = -1;
    Core_Common::timestamp_manual last_serve_;
    Core_Common::timestamp_manual rate_report_time_;
    Core_Common::timestamp_manual pex_time_;
    bool pex_full_ = true;
    std::uint8_t their_ut_metadata_ = 0;
    std::uint8_t their_ut_pex_ = 0;
    MetadataExchange metadata_;
};

}  // namespace Core_BitTorrent
