/*
 * Decides, for the peers of all registered pools together, who may download from us and who is
 * disconnected. choke_round first sorts the connected peers into groups with classify_peer and
 * then treats one group after another: unwanted, trading, fresh, upload-only, dropped, banned.
 * Slots are shared across pools and grow with the total upload rate, so a peer competes with those
 * of other tasks. The pool map has no lock, so registering, unregistering and rounds must not
 * overlap.
 */
#include "core/bittorrent/peer/peer_picker.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/peer/bittorrent_peer.h"
#include "core/bittorrent/peer/peer_id_client.h"
#include "core/bittorrent/peer/peer_pool_handler.h"
#include "core/bittorrent/peer/peer_task_handler.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/common/random_source.h"

#include <algorithm>
#include <cstring>
#include <map>

namespace Core_BitTorrent {

namespace {

// A multimap, so two pools with the same info hash can both be registered.
std::multimap<Core_Common::sha1_hash_t, PeerPoolHandler*>& pools() {
    static std::multimap<Core_Common::sha1_hash_t, PeerPoolHandler*> map;
    return map;
}

std::uint32_t* counters() {
    bt_global_context_t* context = global_context();
    // Null without a global context; count() then does nothing, and a round works without its
    // statistics.
    return context ? context->choke_counters : nullptr;
}

void count(choke_counter_enum which, std::uint32_t n = 1) {
    if (std::uint32_t* c = counters()) c[which] += n;
}

bool task_complete(const PeerPoolHandler& pool) {
    const PieceManage* manage = pool.piece_manage();
    // A pool without a piece manager counts as incomplete.
    return manage && manage->bytes_left() == 0;
}

std::uint64_t downloaded_from(const BitTorrentPeer* peer) {
    // A negative total would become a huge number in the cast, so it counts as zero.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, peer->download_meter().total));
}

std::uint64_t uploaded_to(const BitTorrentPeer* peer) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, peer->upload_meter().total));
}

std::int64_t age_seconds(BitTorrentPeer* peer) { return peer->connected_time().elapsed_seconds(); }

bool own_family_id(const std::uint8_t* id) {
    // Looser than peer_id_is_own_family: the first two or three bytes are enough, and no version
    // number is compared.
    return std::memcmp(id, "ex", 2) == 0 || std::memcmp(id, "-QM", 3) == 0;
}

void choke(BitTorrentPeer* peer) {
    peer->set_choke(true);
    peer->update_state();
}

void unchoke(BitTorrentPeer* peer, std::uint32_t limit) {
    peer->set_choke(false);
    peer->update_state();
    // The limit is written on every unchoke, so a peer held to upload_only_limit in one round does
    // not keep that limit once it wins a full slot.
    peer->set_upload_limit(limit);
}

void sort_by_score(std::vector<PeerPicker::entry_t>& group) {
    // Stable, so peers with equal scores stay in the order in which the round collected them.
    std::stable_sort(group.begin(), group.end(),
                     [](const PeerPicker::entry_t& a, const PeerPicker::entry_t& b) { return a.score > b.score; });
}

}  // namespace

void PeerPicker::register_pool(PeerPoolHandler* pool) {
    // Removes an earlier entry first, so registering twice leaves one entry, under the present
    // hash.
    unregister_pool(pool);
    pools().emplace(pool->task().info_hash(), pool);
}

void PeerPicker::unregister_pool(PeerPoolHandler* pool) {
    // Compares pointers over the whole map and does not look up by hash, so the pool itself is not
    // accessed and an entry under an older hash is found too.
    for (auto it = pools().begin(); it != pools().end();) {
        it = it->second == pool ? pools().erase(it) : std::next(it);
    }
}

std::size_t PeerPicker::pool_count() { return pools().size(); }

// Puts a peer into at most one group; the first rule that fits decides. A peer that ends in no
// group keeps its choke state for this round.
void PeerPicker::classify_peer(BitTorrentPeer* peer, groups_t& groups) {
    const bt_global_context_t& options = global_options();
    const PeerPoolHandler& pool = peer->pool();
    const bool complete = task_complete(pool);
    const std::int64_t age = age_seconds(peer);
    const entry_t entry{peer, 0};

    // Any value but 0 turns on the leech test below; only 2 also bans XunLei clients.
    if (options.bt.peer_filter != 0) {
        if (options.bt.peer_filter == 2 && peer_id_is_xunlei(peer->peer_id())) {
            groups.banned.push_back(entry);
            return;
        }
        // The leech test: a foreign peer that gave us next to nothing by the
        // time its connection is old enough is not worth a connection.
        if (downloaded_from(peer) < static_cast<std::uint64_t>(std::max(0, options.bt.slow_peer_bytes)) &&
            !own_family_id(peer->peer_id()) && !complete && age > options.bt.slow_peer_seconds) {
            groups.banned.push_back(entry);
            return;
        }
    }
    // These two bans hold even when peer_filter is 0.
    if (options.refused_clients.count(static_cast<int>(peer_id_to_client_family(peer->peer_id()))) != 0 ||
        peer->addr().strikes >= BitTorrentPeer::max_strikes) {
        groups.banned.push_back(entry);
        return;
    }
    const bool authenticated = peer->is_family_authenticated();
    if (options.bt.choke_switch_a && !authenticated && age >= trading_age_seconds) {
        groups.dropped.push_back(entry);
        return;
    }
    // From here on the peer is one we want data from while our task is incomplete; the groups
    // further down are for peers that can only take from us.
    if (peer->interest_wanted() && !complete) {
        // A peer that wants nothing from us, or already has everything, gains nothing from an
        // upload slot.
        if (!peer->peer_interested() || peer->is_complete()) {
            groups.not_wanted.push_back(entry);
        } else if (age >= trading_age_seconds) {
            groups.trading.push_back(entry);
        } else {
            groups.fresh.push_back(entry);
        }
        return;
    }
    // Neither side can give the other anything, so the connection only takes up room.
    if (peer->is_complete()) {
        groups.dropped.push_back(entry);
        return;
    }
    if (!peer->peer_interested()) return;
    if (options.bt.choke_switch_c && !authenticated) {
        // A younger peer is left alone until it reaches the trading age, which leaves it time to
        // authenticate.
        if (age >= trading_age_seconds) groups.dropped.push_back(entry);
        return;
    }
    groups.upload_only.push_back(entry);
}

void PeerPicker::choke_round() {
    const bt_global_context_t& options = global_options();
    if (options.bt.no_choke_round) return;
    // Cleared at the start, so the counters describe the latest round only.
    if (std::uint32_t* c = counters()) std::fill(c, c + choke_counter_count, 0u);

    groups_t groups;
    std::uint64_t total_upload_rate = 0;
    // How many peers each pool unchoked when the round began: the round
    // lets a pool's upload-only peers in up to a ceiling around it.
    std::map<const PeerPoolHandler*, std::uint32_t> unchoked_at_start;
    // This walk only collects. Dropping waits until the end of the round, so no pool's list of
    // connected peers is changed by a drop while it is being walked.
    for (const auto& [hash, pool] : pools()) {
        unchoked_at_start[pool] = pool->unchoked_count();
        total_upload_rate += static_cast<std::uint64_t>(std::max<std::int64_t>(0, pool->upload_rate()));
        for (BitTorrentPeer* peer : pool->connected()) classify_peer(peer, groups);
    }
    const bool family_auth = options.family_extensions;

    for (const entry_t& e : groups.not_wanted) {
        choke(e.peer);
        count(choke_not_wanted_choked);
    }

    // Trading peers: the best downloaders get the slots; beyond them a peer
    // keeps its slot only while it gave us more than 1 MiB beyond what it got.
    for (entry_t& e : groups.trading) {
        const std::uint64_t rate = e.peer->download_rate();
        const std::int64_t age = age_seconds(e.peer);
        std::uint64_t score = 1 + rate;
        // The average over the whole connection is added to the current rate. With a rate of 5000,
        // 600000 bytes received and an age of 300 s, the score is 1 + 5000 + 2000 = 7001;
        // authentication adds at most 1024, here giving 8025.
        if (age > 0) score += downloaded_from(e.peer) / static_cast<std::uint64_t>(age);
        if (family_auth && e.peer->is_family_authenticated()) score += std::min<std::uint64_t>(rate, 1024);
        e.score = static_cast<std::uint32_t>(std::min<std::uint64_t>(score, 0xffffffffu));
    }
    sort_by_score(groups.trading);
    const std::size_t trading_slots = std::max<std::uint64_t>(4, total_upload_rate / 5120);
    // One slot for each 5120 bytes/s of total upload, at least 4: 102400 bytes/s give 20 slots.
    count(choke_trading_slots, static_cast<std::uint32_t>(trading_slots));
    for (std::size_t i = 0; i < groups.trading.size(); ++i) {
        BitTorrentPeer* peer = groups.trading[i].peer;
        if (i < trading_slots) {
            unchoke(peer, 0);
            count(choke_unchoked_by_rank);
        } else if (uploaded_to(peer) + trading_credit_bytes >= downloaded_from(peer)) {
            // With a credit of 1 MiB, a peer that gave 3 MiB and got 1 keeps its slot (2 < 3);
            // once it has got 2 it is choked (3 >= 3).
            choke(peer);
            count(choke_trading_choked);
        } else {
            unchoke(peer, 0);
            count(choke_unchoked_by_credit);
        }
    }

    // New peers: a few random ones get a chance to show what they give.
    const std::size_t new_slots = std::max<std::uint64_t>(3, total_upload_rate / 10240);
    count(choke_new_slots, static_cast<std::uint32_t>(new_slots));
    // The order is pure chance, so no fresh peer is favoured for its place in the list. There is
    // one slot for each 10240 bytes/s, at least 3.
    std::shuffle(groups.fresh.begin(), groups.fresh.end(), Core_Common::thread_rand_engine_t{});
    for (std::size_t i = 0; i < groups.fresh.size(); ++i) {
        BitTorrentPeer* peer = groups.fresh[i].peer;
        if (i < new_slots) {
            unchoke(peer, 0);
            count(choke_new_unchoked);
        } else if (uploaded_to(peer) >= downloaded_from(peer)) {
            // No credit is added here, so a peer that has neither given nor got anything is choked
            // (0 >= 0).
            choke(peer);
            count(choke_new_choked);
        } else {
            unchoke(peer, 0);
            count(choke_new_unchoked_by_credit);
        }
    }

    for (entry_t& e : groups.upload_only) {
        const std::uint64_t kib = downloaded_from(e.peer) / 1024;
        std::uint64_t score = 1;
        if (family_auth && e.peer->is_family_authenticated()) score += 50 + kib / 2;
        // An authenticated peer already has at least 51 and skips the random part, which varies
        // the order among the others. With 200 KiB received and 10 KiB/s going out, an
        // authenticated peer scores 1 + 150 + 110 = 261, another one 111 plus the random number.
        if (score < 50) score += Core_Common::random_below(70);
        score += kib / 2 + e.peer->upload_rate() / 1024;
        e.score = static_cast<std::uint32_t>(std::min<std::uint64_t>(score, 0xffffffffu));
    }
    sort_by_score(groups.upload_only);
    // Looks at all pools together: one wanted peer in one task puts the upload-only peers of every
    // task under the stricter rules.
    const bool downloading = !groups.not_wanted.empty() || !groups.trading.empty() || !groups.fresh.empty();
    if (downloading) {
        // Spare trading slots go to the best upload-only peers; the rest
        // are served only as far as the task's minimum upload rate needs.
        const std::size_t free_slots = trading_slots > groups.trading.size() ? trading_slots - groups.trading.size() : 0;
        // With 20 trading slots and 12 trading peers, 8 are free. The comparison above keeps the
        // unsigned subtraction from wrapping when trading peers outnumber the slots.
        count(choke_upload_only_slots, static_cast<std::uint32_t>(free_slots));
        for (std::size_t i = 0; i < groups.upload_only.size(); ++i) {
            BitTorrentPeer* peer = groups.upload_only[i].peer;
            PeerPoolHandler& pool = peer->pool();
            if (i < free_slots) {
                unchoke(peer, 0);
                count(choke_upload_only_unchoked);
                continue;
            }
            // A peer that ever gave us data is still served, but at the limited rate.
            if (downloaded_from(peer) > 0) {
                unchoke(peer, upload_only_limit);
                count(choke_upload_only_unchoked_limited);
                continue;
            }
            std::uint64_t min_rate = pool.task_upload_rate_min() != 0
                                         ? pool.task_upload_rate_min()
                                         : static_cast<std::uint64_t>(std::max(0, options.bt.upload_rate_min));
            if (task_complete(pool)) {
                const std::uint64_t all_down = pool.all_downloaded();
                const std::uint64_t all_up = pool.all_uploaded();
                // In percent: 500 up against 1000 down is 50, which asks for 6144 bytes/s; from
                // 100 on it is 3072. A task that downloaded nothing counts as 0. The max() never
                // lowers a higher configured minimum.
                const std::uint64_t ratio = all_down == 0 ? 0 : all_up * 100 / all_down;
                min_rate = std::max<std::uint64_t>(min_rate, ratio < 100 ? 6144 : 3072);
            }
            if (min_rate == 0) {
                choke(peer);
                count(choke_upload_only_choked);
                continue;
            }
            const std::int64_t pool_rate = pool.upload_rate();
            // Signed, as start - 2 may fall below zero. A pool that began with 6 unchoked peers
            // has a ceiling of 4 when it uploads faster than the minimum, else 8.
            const std::int64_t start = unchoked_at_start[&pool];
            const std::int64_t ceiling = pool_rate > static_cast<std::int64_t>(min_rate) ? start - 2 : start + 2;
            // The count is read anew for each peer. Above the ceiling the peer is not choked; it
            // just keeps its present state.
            if (static_cast<std::int64_t>(pool.unchoked_count()) <= ceiling) {
                unchoke(peer, 0);
                count(choke_upload_only_unchoked);
            }
        }
    } else {
        // Nothing to download anywhere: upload-only peers share the pool's
        // slots up to half its connection limit.
        for (const entry_t& e : groups.upload_only) {
            const PeerPoolHandler& pool = e.peer->pool();
            const std::int32_t limit = pool.connection_limit();
            // A limit of 50 gives 25 slots; 21 or less, zero and negative values included, gives
            // 10.
            const std::uint32_t slots = limit > 21 ? static_cast<std::uint32_t>(limit / 2) : 10u;
            if (pool.unchoked_count() > slots) {
                choke(e.peer);
                count(choke_upload_only_choked);
            } else {
                unchoke(e.peer, 0);
                count(choke_upload_only_unchoked);
            }
        }
    }

    // The forget time is set before the drop, and the peer is not used after it. As each peer is
    // in one group at most, none is dropped twice.
    for (const entry_t& e : groups.dropped) {
        e.peer->forget_for(dropped_forget_seconds);
        e.peer->pool().drop_peer(e.peer);
    }
    for (const entry_t& e : groups.banned) {
        e.peer->forget_for(banned_forget_seconds);
        e.peer->pool().drop_peer(e.peer);
    }
}

}  // namespace Core_BitTorrent
