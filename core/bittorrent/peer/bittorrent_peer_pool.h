#pragma once
// The peer pool of one BitTorrent task: on top of the peer lists it decides
// how many connections the task keeps, which peers to drop, which addresses
// to try next and whether to accept an incoming peer, builds what peer
// exchange announces, and offers the extra sources the hooks into the same
// piece scheduler. Its heart is a repeating 8-second round. GUI thread only.
#include "core/bittorrent/base/bit_field.h"
#include "core/bittorrent/peer/peer_pool_base.h"
#include "core/bittorrent/peer/peer_pool_handler.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/bittorrent/protocol/handshake_peer_handler.h"
#include "core/bittorrent/protocol/peer_message_handler.h"
#include "core/bittorrent/sources/p2sp_source_handler.h"
#include "core/common/message_sender.h"
#include "core/common/speed_meter.h"
#include "core/common/timer_queue.h"
#include "core/common/timestamp.h"
#include "core/common/vector_buffer.h"
#include "core/network/wire_records.h"

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Core_BitTorrent {

class BitTorrentProtocolHandshake;
class CFileEntry;
class PeerTaskHandler;
class PieceManage;
struct piece_verdict_t;

class BitTorrentPeerPool : public PeerPoolBase, public PeerPoolHandler {
public:
    using meter_t = Core_Common::SpeedMeter<16>;

    static constexpr const char* timer_name = "BitTorrentPeerPool";
    static constexpr const char* super_seeding_timer_name = "BTPeerPool_SuperSeeding";
    static constexpr const char* quick_connect_timer_name = "BTPeerPool_ConnectAtOnce";
    // Pieces with a slice free again, offered to the idle peers.
    static constexpr const char* offer_freed_name = "BTPeerPool_OfferFreedPieces";
    // New candidates are connected at once, at most this often.
    static constexpr std::int64_t quick_connect_ms = 1000;
    static constexpr std::int32_t round_seconds = 8;
    static constexpr std::int64_t pex_delta_seconds = 60;
    static constexpr std::size_t pex_max_added = 100;
    static constexpr std::int32_t default_limit = 50;
    // An address filed at a disconnect (seen or dead) is dialled again once
    // it has rested this long.
    static constexpr std::int64_t redial_wait_ms = 30000;

    explicit BitTorrentPeerPool(PeerTaskHandler& task);
    // Closes every live peer and removes the wire groups.
    ~BitTorrentPeerPool() override;

    PeerTaskHandler& task() const override { return task_; }
    PieceManage* piece_manage() const override;

    // --- PeerPoolBase --------------------------------------------------------
    BitTorrentPeer* create_peer(const peer_addr_t& addr) override;
    bool accept_incoming(const std::uint8_t* peer_id, std::uint32_t ip, std::uint16_t port) override;

    // An incoming handshake named this pool's task: an all-zero peer id is
    // refused, then accept_incoming decides; an accepted peer is recorded
    // with port 0, source "passive" and the long-padding mark, filed as
    // connecting and attached to the connection. Null when refused.
    HandshakePeerHandler* create_incoming_peer(BitTorrentProtocolHandshake& connection, const std::uint8_t* peer_id,
                                               std::uint32_t ip, std::uint16_t port, bool long_padding);

    void start();
    // Stops the timers (the task closes and clears the peers itself).
    void stop();
    bool started() const { return started_; }
    // The bandwidth group of the peers, and the one of the task's extra
    // sources.
    std::uint32_t group_id() const override { return group_id_; }
    std::uint32_t p2sp_group_id() const { return p2sp_group_id_; }
    Core_Wire::wire_stat_t get_transfer_stats();

    // The 8-second round.
    void round();
    void drop_worst_peers(std::size_t count, bool honour_protection);
    // Dials up to `budget` candidates, taking the groups of them in turn
    // (the new addresses of each origin, the history, the rested and the
    // failed ones), each group from a random place.
    void connect_new_peers(std::size_t budget);
    // How many addresses the pool may try now: its limit with the round's
    // margin for growth, less its connected peers and its connects under
    // way, within the free global connection and half-open slots.
    std::size_t connection_budget(bool incoming_peers) const;
    // New candidates: when the pool runs they are tried without waiting for
    // the round, after the current event or, within a second of the last
    // such connect, once that second is over.
    void on_new_candidate() override;
    std::int32_t connection_limit() const override { return limit_; }
    // The limit the options give for the task's rates and run time.
    std::int32_t compute_limit(bool incoming_peers);

    // --- PeerPoolHandler: the peer lists (kept by PeerPoolBase) ------------
    using PeerPoolBase::peer_put_into_new;
    const std::vector<BitTorrentPeer*>& connected() const override { return PeerPoolBase::connected(); }
    void peer_put_into_connected(BitTorrentPeer* peer) override { PeerPoolBase::peer_put_into_connected(peer); }
    // A connection ended: its address is filed, and when it was one of our
    // dials the slot it held goes to the next candidates at once (as
    // on_new_candidate), not at the next round.
    void peer_release(BitTorrentPeer* peer) override;
    void drop_peer(BitTorrentPeer* peer) override { PeerPoolBase::drop_peer(peer); }
    void peer_update_port(std::uint32_t ip, std::uint16_t port) override { PeerPoolBase::peer_update_port(ip, port); }
    void peer_put_into_new(const peer_candidate_t& peer) override { PeerPoolBase::peer_put_into_new(peer); }

    // --- Services for the peers (PeerPoolHandler) ------------------------------
    void get_bitfield_for_peer(std::vector<std::uint8_t>& out) override;
    void on_peer_has_piece(std::uint32_t index) override;
    void on_peer_lost_piece(std::uint32_t index) override;
    void note_departing_peer(BitTorrentPeer* peer) override;
    // Fetching the info dictionary of a task without its torrent: one peer
    // at a time holds the task's one buffer, and only for the size that most
    // peers announced (a single peer's size cannot make the task allocate
    // up to the limit once per peer).
    void note_metadata_size(std::uint64_t size) override;
    bool claim_metadata_fetch(BitTorrentPeer* peer, std::uint64_t size) override;
    // The fetch of that peer ended; the next connected peer that can fetch
    // starts when offer_next.
    void release_metadata_fetch(BitTorrentPeer* peer, bool offer_next) override;
    const BitTorrentPeer* metadata_fetcher() const { return metadata_fetcher_; }
    bool is_request_servable(std::uint32_t index, std::uint32_t begin, std::uint32_t length) const;
    // A request of the peer with that serial was cancelled or the peer left:
    // the slice goes back to the piece manager and the peer stops being a
    // source of the piece. When the slice is free then (no request on it
    // is left), the piece is offered to the idle peers that have it after
    // the current event (offer_freed_piece).
    void release_slice(std::uint32_t index, std::uint32_t begin, std::uint32_t length, std::uint32_t serial) override;
    bool get_metadata_piece(std::uint32_t n, std::string& out, std::uint64_t& total_size,
                            std::uint32_t& piece_count) const;
    // Every connected peer that unchokes us, that we want something of,
    // that has no request outstanding and that has the piece fills its
    // requests.
    void request_piece_from_idle_peers(std::uint32_t index);
    // The sender with that serial sent bad data into the piece: its address
    // takes a strike, even when it has gone; the peer with that serial loses
    // the piece (BitTorrentPeer::blame_for_piece), every live connection of
    // the same sender carries the count, and a sender struck out while
    // gone is banned by its address.
    void blame_sender(std::uint32_t index, std::uint32_t serial);
    // A piece was judged: each connected peer it names goes on parole or is
    // vouched for (BitTorrentPeer::parole, BitTorrentPeer::vouch).
    void on_piece_verdict(const piece_verdict_t& verdict);
    // A tracker tier switch closed the live peers: the addresses the task
    // knows are dialled again at once.
    void redial_known_peers();
    // Cancels the request at every connected peer but `except`.
    void cancel_block_at_peers(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                               BitTorrentPeer* except = nullptr) override;
    void on_wanted_pieces_changed();
    // Posted from a peer that asks to be reached again with long padding.
    void reconnect_long_padding(BitTorrentPeer* peer) override;
    // An outgoing handshake was refused: the address (its record marked for
    // the other encryption) is tried once more right away, after the
    // current event.
    void retry_other_encryption(const peer_addr_t& addr) override;
    // How an outgoing connection starts by the options: 0 plain, 1 or 2
    // encrypted (the address's mark may change it).
    static std::uint8_t outgoing_encryption_level();
    // We have a new piece: every connected peer re-evaluates its interest,
    // and hears of it when the piece is fully selected (not while
    // super-seeding, which offers pieces one by one).
    void announce_have(std::int32_t piece, bool fully_selected);
    // A finished storage-thread read, offered to every connected peer.
    void on_block_read(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                       const boost::shared_ptr<Core_Common::vector_buffer>& data);

    // --- Peer exchange -------------------------------------------------------
    std::string build_pex_full() const override;
    void build_pex_delta();
    bool has_pex_delta() const override { return pex_time_.is_started(); }
    const std::string& pex_delta() const override { return pex_delta_; }
    std::vector<family_peer_entry_t> build_family_list_full() const override;
    const std::vector<family_peer_entry_t>& family_list_new() const override { return family_new_; }

    // --- Hooks for the extra sources (bittorrent_peer_pool_p2sp.cpp) ----------
    // They forward to the piece manager; a restricted task hands out no
    // range and stores nothing.
    void mark_range_pieces(std::uint64_t offset, std::uint64_t length, BitField& field) const;
    bool pick_p2sp_range(const CFileEntry& file, std::uint32_t source, const BitField& have, bool small,
                         const PieceManage::p2sp_range_requested_func_type& skip, std::uint64_t& offset,
                         std::uint32_t& length, std::int32_t& piece);
    void cancel_p2sp_range(std::uint64_t offset, std::uint32_t length, std::uint32_t source);
    // True when stored; flag then tells that the bytes completed their
    // piece. False when refused; flag then tells that the failed piece also
    // held data of other sources (always set for a restricted task). The
    // verdict on a piece the bytes complete is told later (see
    // P2spSourceHandler::save_p2sp_slice_verdict_later) when `later` is given.
    bool save_p2sp_slice_verdict_later(const char* data, std::uint64_t offset, std::uint32_t length,
                                       std::uint32_t source, bool& flag, bool& verdict_pending,
                                       const p2sp_verdict_callback_t& later);
    // Bytes an extra source of that kind delivered (over_udp: a UDP source).
    void count_p2sp_download(int kind, std::uint32_t bytes, bool over_udp);
    // A range from an extra source was stored: the same blocks are cancelled
    // at every peer and at the other extra sources.
    void on_p2sp_slice_saved(std::uint64_t offset, std::uint32_t length);

    // --- Counters (PeerPoolHandler) -----------------------------------------
    void count_complete_peer(bool complete) override;
    void count_unchoking_us(bool unchoking) override;
    void count_unchoked(bool now_unchoked) override;
    void count_download(std::uint32_t bytes) override;
    void count_upload(std::uint32_t bytes) override;
    std::uint32_t unchoked_count() const override { return unchoked_; }
    std::int64_t upload_rate() override { return upload_meter_.average(); }
    std::uint64_t all_downloaded() const override { return earlier_downloaded_ + downloaded_; }
    std::uint64_t all_uploaded() const override { return earlier_uploaded_ + uploaded_; }
    std::uint32_t task_upload_rate_min() const override { return upload_rate_min_; }

    // --- Counters and meters -------------------------------------------------
    // The peers change the counters through the calls above; the task and the
    // display read them.
    std::uint32_t unchoking_us() const { return unchoking_us_; }  // peers that currently unchoke us
    std::uint32_t complete_peers() const { return complete_peers_; }  // connected peers with every piece
    meter_t& download_meter() { return download_meter_; }
    meter_t& upload_meter() { return upload_meter_; }
    meter_t& udp_download_meter() { return udp_download_meter_; }
    std::uint64_t downloaded() const { return downloaded_; }
    std::uint64_t uploaded() const { return uploaded_; }
    // What the extra sources delivered, and of it the web seeds, the VIP
    // mirrors and the UDP sources. HTTP sources fetch over links of the
    // pool's wire group, which counts their bytes already; UDP sources'
    // bytes pass no link of it.
    std::uint64_t p2sp_downloaded() const { return p2sp_downloaded_; }
    std::uint64_t web_seed_downloaded() const { return web_seed_downloaded_; }
    std::uint64_t vip_downloaded() const { return vip_downloaded_; }
    std::uint64_t udp_downloaded() const { return udp_downloaded_; }
    // What the task counted in its earlier runs, and its own minimum upload
    // rate (0: the options' value); the task sets them, the choke round
    // reads them.
    void set_earlier_transfers(std::uint64_t downloaded, std::uint64_t uploaded) {
        earlier_downloaded_ = downloaded;
        earlier_uploaded_ = uploaded;
    }
    void set_upload_rate_min(std::uint32_t bytes_per_second) { upload_rate_min_ = bytes_per_second; }

private:
    bool is_super_seeding() const;
    void super_seeding_round();
    void connect_at_once();
    // A slice of the piece is free again (its requesters left, were banned
    // or gave their requests back): after the current event the piece goes
    // to the idle peers that have it (request_piece_from_idle_peers). Such
    // a peer found nothing to ask for while the slice was taken, and
    // neither a block nor a have of its own may come to make it ask again.
    void offer_freed_piece(std::uint32_t index);
    void offer_freed_pieces();

    std::uint32_t unchoking_us_ = 0;
    std::uint32_t unchoked_ = 0;  // peers we currently unchoke
    std::uint32_t complete_peers_ = 0;
    meter_t download_meter_;
    std::uint64_t downloaded_ = 0;
    meter_t upload_meter_;
    std::uint64_t uploaded_ = 0;
    std::uint64_t p2sp_downloaded_ = 0;
    std::uint64_t web_seed_downloaded_ = 0;
    std::uint64_t vip_downloaded_ = 0;
    meter_t udp_download_meter_;
    std::uint64_t udp_downloaded_ = 0;
    std::uint64_t earlier_downloaded_ = 0;
    std::uint64_t earlier_uploaded_ = 0;
    std::uint32_t upload_rate_min_ = 0;

    PeerTaskHandler& task_;
    std::int32_t limit_ = default_limit;
    bool started_ = false;
    std::uint32_t group_id_;
    std::uint32_t p2sp_group_id_;
    Core_Common::timer_handle timer_;
    Core_Common::timer_handle super_seeding_timer_;
    Core_Common::message_sender sender_;
    Core_Common::timer_handle quick_connect_timer_;
    Core_Common::timestamp_manual last_quick_connect_;
    bool quick_connect_pending_ = false;
    // Freed pieces waiting for offer_freed_pieces, which is posted while
    // this is not empty.
    std::vector<std::uint32_t> freed_pieces_;
    // Peer exchange: when the last delta was built, the addresses it
    // announced, the message and the own-family records of new peers.
    Core_Common::timestamp_manual pex_time_;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> pex_set_;
    std::string pex_delta_;
    std::vector<family_peer_entry_t> family_new_;
    BitTorrentPeer* metadata_fetcher_ = nullptr;
    std::map<std::uint64_t, std::uint32_t> metadata_sizes_;  // announced size -> peers
};

}  // namespace Core_BitTorrent
