#pragma once
// What the peer side (peer objects, the peer pool) needs of the BitTorrent
// task that owns them. The task implements it; every call comes on the GUI
// thread.
#include "core/common/byte_values.h"

#include <cstdint>
#include <string>

namespace Core_BitTorrent {

class PieceManage;

class PeerTaskHandler {
public:
    virtual ~PeerTaskHandler() = default;

    // The same value the task's storage side is asked for.
    virtual const Core_Common::sha1_hash_t& info_hash() const = 0;
    // The task runs (state RUN).
    virtual bool is_running() const = 0;
    // The task's piece manager; null while the task has no metadata.
    virtual PieceManage* piece_manage() = 0;
    // The task still fetches its metadata (torrent) from peers.
    virtual bool is_fetching_metadata() const = 0;
    // The "info" dictionary bytes; empty while unknown.
    virtual const std::string& metadata() const = 0;
    // The download's total size in bytes; 0 while unknown.
    virtual std::uint64_t total_size() const = 0;
    virtual bool is_private() const = 0;
    virtual bool peer_exchange_enabled() const = 0;
    // Anonymous downloads run no peer round.
    virtual bool is_anonymous() const = 0;
    // Blocks are neither stored nor served.
    virtual bool is_restricted() const = 0;
    // Super-seeding is enabled and every piece is present.
    virtual bool is_super_seeding() const = 0;
    // The storage thread's pending writes reached the stop threshold / are
    // below the resume threshold.
    virtual bool cache_over_limit() const = 0;
    virtual bool cache_below_resume() const = 0;
    // Seconds the task has run since its start.
    virtual std::int64_t elapsed_seconds() const = 0;
    // A "[DEBUG] " task event while the debug events are on.
    virtual void debug_info(const std::wstring& text) = 0;
    // The verified "info" dictionary arrived from a peer.
    virtual void on_metadata_received(const std::string& info) = 0;
    // Fetch the torrent file from an own-family peer (IPv4 network order).
    virtual void request_torrent_from_peer(std::uint32_t ip, std::uint16_t port) = 0;
    // Cancel that byte range of the torrent at the task's extra (P2SP)
    // sources: it arrived from a peer.
    virtual void cancel_slice_at_p2sp_sources(std::uint64_t offset, std::uint32_t length) = 0;
};

}  // namespace Core_BitTorrent
