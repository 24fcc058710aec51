/*
 * Turns a peer pool's lists into display rows and a short set of totals, without changing the
 * pool. Each row function empties the caller's vector first, then starts every row from the
 * address record and adds what its list knows. Connected peers get their fields from the peer
 * object and its link, while the other lists put their state into the client text. The totals are
 * worked out separately, straight from the pool.
 */
#include "core/bittorrent/peer/task_peer_rows.h"

#include "core/bittorrent/peer/bittorrent_peer.h"
#include "core/bittorrent/peer/bittorrent_peer_pool.h"
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"
#include "core/common/timestamp.h"

#include <algorithm>
#include <string>

namespace Core_BitTorrent {

namespace {

// Counts above 65535 show as 65535 instead of wrapping: 70000 would otherwise read 4464.
std::uint16_t as_count(std::size_t n) { return static_cast<std::uint16_t>(std::min<std::size_t>(n, UINT16_MAX)); }

// Rounds down, so 1999 of 2000 pieces give 999 and a non-empty field reaches 1000 only with
// nothing missing. An empty field also gives 1000, so a caller that counts seeds has to check the
// size itself. The product is taken in 64 bits so that large piece counts don't overflow.
std::int32_t peer_progress_permille(const BitField& have) {
    if (have.size() == 0) return 1000;
    return static_cast<std::int32_t>(std::uint64_t(have.size() - have.missing_count()) * 1000 / have.size());
}

// A stamp ahead of the clock gives 0 rather than a negative age; 1999 ms count as 1 second.
std::int64_t seconds_since(std::int64_t stamp_ms) {
    return std::max<std::int64_t>(0, (Core_Common::timestamp_auto::now() - stamp_ms) / 1000);
}

// Rate meters read through a copy: reading one is not const.
template <class Meter>
std::uint32_t average_of(const Meter& meter) {
    Meter copy = meter;
    // A negative average is raised to 0 before the cast; -1 would turn into 4294967295.
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, copy.average()));
}

peer_info_t address_row(const peer_addr_t& addr) {
    peer_info_t row;
    row.ip = addr.ip;
    row.port = addr.port;
    row.source = addr.source;
    row.serial = addr.serial;
    row.strikes = addr.strikes;
    return row;
}

}  // namespace

peer_pool_figures_t peer_pool_figures(const BitTorrentPeerPool& pool) {
    peer_pool_figures_t figures;
    figures.connected = as_count(pool.connected().size());
    figures.connecting = as_count(pool.connecting().size());
    figures.known = as_count(pool.peer_count());
    figures.download_slots = as_count(pool.unchoking_us());
    figures.upload_slots = as_count(pool.unchoked_count());
    std::uint64_t rate_sum = 0;
    std::uint32_t rated = 0;
    std::size_t seeds = 0;
    for (const BitTorrentPeer* peer : pool.connected()) {
        // The size check keeps a peer with an empty bitfield from counting as a seed. Seeds are
        // left out of the rate mean below.
        if (peer_progress_permille(peer->bitfield()) == 1000 && peer->bitfield().size() != 0) {
            ++seeds;
            continue;
        }
        const std::uint32_t rate = average_of(peer->announced_meter());
        // Peers without a rate don't pull the mean down: 300, 0 and 100 give 200, not 133.
        if (rate == 0) continue;
        rate_sum += rate;
        ++rated;
    }
    figures.connected_seeds = as_count(seeds);
    figures.peer_rate = rated == 0 ? 0 : static_cast<std::uint32_t>(rate_sum / rated);
    return figures;
}

namespace {

// How the next attempt on a filed address starts, when it does not start
// as the options say: encrypted with our family's long padding, or with
// the standard one. An address reached plain needs no mark.
std::string reach_marker(std::uint8_t flags) {
    // Whole values are compared, not single bits: anything other than these two constants gives an
    // empty mark.
    if (flags == peer_reach_long_padding) return "[DHEv2]";
    if (flags == peer_reach_encrypted) return "[DHE]";
    return {};
}

}  // namespace

void connected_peer_rows(const BitTorrentPeerPool& pool, std::vector<peer_info_t>& rows) {
    rows.clear();
    for (const BitTorrentPeer* peer : pool.connected()) {
        peer_info_t row = address_row(peer->addr());
        row.remote_initiated = peer->is_incoming();
        row.progress_permille = peer_progress_permille(peer->bitfield());
        // A peer may have no link; its transfer totals then keep the row's defaults and the
        // address stays as recorded.
        if (const BitTorrentProtocolHandshake* link = peer->get_link()) {
            const Core_Wire::wire_stat_t stat = link->transfer_stat();
            row.downloaded = stat.bytes_received;
            row.uploaded = stat.bytes_sent;
            // A peer's own address stands when the record has none yet.
            if (row.ip == 0) row.ip = link->remote_ip();
            if (row.port == 0) row.port = link->remote_port();
        }
        row.download_rate = average_of(peer->download_meter());
        row.upload_rate = average_of(peer->upload_meter());
        row.peer_download_rate = average_of(peer->announced_meter());
        Core_Common::timestamp_manual since = peer->connected_time();
        row.connected_seconds = since.is_started() ? since.elapsed_seconds() : 0;
        row.client = peer->client_text();
        row.peer_id = peer->peer_id_text();
        row.status = peer->state_text();
        row.interested = peer->interest_sent();
        row.upload_limit = peer->get_upload_limit();
        row.bitfield = peer->bitfield();
        row.choked_by_peer = peer->choked_by_peer();
        row.peer_interested = peer->peer_interested();
        row.choke_sent = peer->choke_sent();
        row.family_authenticated = peer->is_family_authenticated();
        rows.push_back(std::move(row));
    }
}

void connecting_peer_rows(const BitTorrentPeerPool& pool, std::vector<peer_info_t>& rows) {
    rows.clear();
    for (const BitTorrentPeer* peer : pool.connecting()) {
        peer_info_t row = address_row(peer->addr());
        Core_Common::timestamp_manual since = peer->connected_time();
        const std::int64_t seconds = since.is_started() ? since.elapsed_seconds() : 0;
        // Two failures and 15 seconds read as "connecting[2]:15".
        row.client = "connecting[" + std::to_string(peer->connect_failures()) + "]:" + std::to_string(seconds);
        rows.push_back(std::move(row));
    }
}

// The four lists go into one vector in a fixed order: seen, new, dead, banned.
void known_peer_rows(const BitTorrentPeerPool& pool, std::vector<peer_info_t>& rows) {
    rows.clear();
    for (const seen_peer_t& seen : pool.seen_peers()) {
        peer_info_t row = address_row(seen.addr);
        row.client = "seen[" + std::to_string(seen.filing) + "]:" + std::to_string(seconds_since(seen.filed_at));
        row.downloaded = seen.downloaded;
        row.uploaded = seen.uploaded;
        row.status = reach_marker(seen.addr.flags);
        rows.push_back(std::move(row));
    }
    for (const new_peer_t& candidate : pool.new_peers()) {
        peer_info_t row = address_row(candidate.addr);
        row.client = "new added";
        rows.push_back(std::move(row));
    }
    for (const dead_peer_t& dead : pool.dead_peers()) {
        peer_info_t row = address_row(dead.addr);
        row.client = "dead[" + std::to_string(dead.failures) + "]:" + std::to_string(seconds_since(dead.filed_at));
        // Tested first so that a dead address without a mark keeps its default status and not a
        // lone asterisk.
        if (const std::string marker = reach_marker(dead.addr.flags); !marker.empty()) row.status = "*" + marker;
        rows.push_back(std::move(row));
    }
    for (const banned_peer_t& banned : pool.banned_peers()) {
        peer_info_t row = address_row(banned.addr);
        // Time left, so the clock is subtracted from the end, the reverse of seconds_since. A ban
        // past its end but still listed shows 0.
        row.client = "banned: " + std::to_string(std::max<std::int64_t>(
                                      0, (banned.expires_at - Core_Common::timestamp_auto::now()) / 1000));
        rows.push_back(std::move(row));
    }
}

}  // namespace Core_BitTorrent
