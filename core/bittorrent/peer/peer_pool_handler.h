#pragma once
// What a connected peer and the upload-slot round (PeerPicker) ask of the
// peer pool of their task: the peer lists, the pieces the peers hold, the
// metadata fetch, peer exchange and the pool's counters, which change only
// through these calls. BitTorrentPeerPool implements it; a peer holds its
// pool through it, and the round visits the pools that joined it. GUI
// thread only.
#include "core/bittorrent/protocol/peer_message_handler.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class BitTorrentPeer;
class PeerTaskHandler;
class PieceManage;
struct peer_addr_t;
struct peer_candidate_t;

class PeerPoolHandler {
public:
    virtual PeerTaskHandler& task() const = 0;
    virtual PieceManage* piece_manage() const = 0;
    // The bandwidth group of the pool's peers.
    virtual std::uint32_t group_id() const = 0;
    virtual std::int32_t connection_limit() const = 0;

    // --- The peer lists --------------------------------------------------------
    virtual const std::vector<BitTorrentPeer*>& connected() const = 0;
    virtual void peer_put_into_connected(BitTorrentPeer* peer) = 0;
    virtual void peer_release(BitTorrentPeer* peer) = 0;
    // Releases, disconnects and deletes one live peer.
    virtual void drop_peer(BitTorrentPeer* peer) = 0;
    virtual void peer_update_port(std::uint32_t ip, std::uint16_t port) = 0;
    // An address offered by a tracker, another peer or by hand.
    virtual void peer_put_into_new(const peer_candidate_t& peer) = 0;
    virtual void note_departing_peer(BitTorrentPeer* peer) = 0;
    virtual void retry_other_encryption(const peer_addr_t& addr) = 0;
    virtual void reconnect_long_padding(BitTorrentPeer* peer) = 0;

    // --- Pieces and blocks -----------------------------------------------------
    virtual void get_bitfield_for_peer(std::vector<std::uint8_t>& out) = 0;
    virtual void on_peer_has_piece(std::uint32_t index) = 0;
    virtual void on_peer_lost_piece(std::uint32_t index) = 0;
    virtual void release_slice(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                               std::uint32_t serial) = 0;
    // Cancels the request at every connected peer but `except`.
    virtual void cancel_block_at_peers(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                                       BitTorrentPeer* except) = 0;

    // --- The metadata fetch ----------------------------------------------------
    virtual void note_metadata_size(std::uint64_t size) = 0;
    virtual bool claim_metadata_fetch(BitTorrentPeer* peer, std::uint64_t size) = 0;
    virtual void release_metadata_fetch(BitTorrentPeer* peer, bool offer_next) = 0;

    // --- Peer exchange ---------------------------------------------------------
    virtual std::string build_pex_full() const = 0;
    virtual bool has_pex_delta() const = 0;
    virtual const std::string& pex_delta() const = 0;
    virtual std::vector<family_peer_entry_t> build_family_list_full() const = 0;
    virtual const std::vector<family_peer_entry_t>& family_list_new() const = 0;

    // --- Counters: a peer tells of its changes ---------------------------------
    // It now has every piece (true), or no longer (false).
    virtual void count_complete_peer(bool complete) = 0;
    // It started (true) or stopped unchoking us.
    virtual void count_unchoking_us(bool unchoking) = 0;
    // We started (true) or stopped unchoking it.
    virtual void count_unchoked(bool unchoked) = 0;
    // Block bytes it sent us, and that we sent it.
    virtual void count_download(std::uint32_t bytes) = 0;
    virtual void count_upload(std::uint32_t bytes) = 0;

    // --- What the upload-slot round reads --------------------------------------
    // Peers we unchoke now.
    virtual std::uint32_t unchoked_count() const = 0;
    // The pool's upload rate (bytes a second, averaged).
    virtual std::int64_t upload_rate() = 0;
    // What the task transferred in all its runs, this one included.
    virtual std::uint64_t all_downloaded() const = 0;
    virtual std::uint64_t all_uploaded() const = 0;
    // The task's own minimum upload rate; 0: the options' value.
    virtual std::uint32_t task_upload_rate_min() const = 0;

protected:
    ~PeerPoolHandler() = default;
};

}  // namespace Core_BitTorrent
