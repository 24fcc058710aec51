/*
 * Keeps one task's BitTorrent connections: it admits incoming peers, dials candidates, scores the
 * connected peers and drops the lowest, and passes piece, metadata and peer-exchange events among
 * them. start() registers two traffic groups and a repeating timer for round(), which scores
 * first, then sets the limit, trims, dials and refreshes the exchange delta. Between rounds, new
 * candidates and failed dials reach the same dialling code through on_new_candidate() and
 * connect_at_once(). Timers and posted calls hold a raw pointer to the pool, so stop() has to
 * cancel them before it goes. Work that could disturb a walk over connected_ is posted through
 * sender_, or the walk runs over a copy.
 */
#include "core/bittorrent/peer/bittorrent_peer_pool.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/peer/bittorrent_peer.h"
#include "core/bittorrent/peer/peer_id_client.h"
#include "core/bittorrent/peer/peer_picker.h"
#include "core/bittorrent/peer/peer_task_handler.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"
#include "core/bittorrent/protocol/peer_extension_messages.h"
#include "core/common/byte_values.h"
#include "core/common/ip_address.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_group_pool.h"

#include <boost/bind/bind.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <sstream>
#include <unordered_set>

namespace Core_BitTorrent {
namespace {

// A counter of peers in some state: one more, or one fewer but never below
// zero.
void count_in(std::uint32_t& counter, bool joined) {
    // The counters are unsigned: without the test, a departure counted at 0 would wrap to
    // 4294967295.
    if (joined) ++counter;
    else if (counter > 0) --counter;
}

// Bandwidth group ids of the pools; far from the small ids other groups use.
std::atomic<std::uint32_t> group_counter{0x42540000};

// A connected peer whose address others can reach: outgoing, port known.
bool is_announceable(const BitTorrentPeer* p) { return !p->is_incoming() && p->addr().port != 0; }

pex_peer_t pex_entry(const BitTorrentPeer* p) {
    pex_peer_t e;
    e.ip = p->addr().ip;
    e.port = p->addr().port;
    // Bit 0x01 marks a peer on an encrypted connection and 0x02 one that is complete, so a
    // complete peer reached with encryption gets 0x03.
    e.flags = static_cast<std::uint8_t>((p->encryption_level() != 0 ? 0x01 : 0) | (p->is_complete() ? 0x02 : 0));
    return e;
}

family_peer_entry_t family_entry(const BitTorrentPeer* p) {
    family_peer_entry_t e;
    std::memcpy(e.peer_id, p->peer_id(), 20);
    e.ip = p->addr().ip;
    e.port = p->addr().port;
    return e;
}

}  // namespace

// Each pool takes two consecutive ids in one atomic step, so pools created on different threads
// cannot share one: the first gets 0x42540000 and 0x42540001, the next starts at 0x42540002. The
// second id is computed from the member group_id_, which therefore has to be declared before
// p2sp_group_id_.
BitTorrentPeerPool::BitTorrentPeerPool(PeerTaskHandler& task)
    : task_(task), group_id_(group_counter.fetch_add(2)), p2sp_group_id_(group_id_ + 1) {}

// Peers are closed while the traffic groups still exist. stop() comes second, so that it also
// cancels whatever the closing peers posted or scheduled, such as a quick connect from
// peer_release().
BitTorrentPeerPool::~BitTorrentPeerPool() {
    close_all_peers();
    stop();
}

// Asked of the task at each use and not kept. The methods here treat null as "no pieces yet" and
// return early.
PieceManage* BitTorrentPeerPool::piece_manage() const { return task_.piece_manage(); }

BitTorrentPeer* BitTorrentPeerPool::create_peer(const peer_addr_t& addr) {
    BitTorrentPeer* peer = new BitTorrentPeer(*this, addr);
    // Strikes belong to the address, not to one connection.
    const std::uint16_t had = addr.strikes;
    const std::uint16_t known = strikes_of(addr.ip, addr.port);
    // The larger count wins: an address that carries 1 strike while the pool has 2 on record gives
    // a peer with 2, so neither source can lower the other.
    peer->record_strikes(known > had ? known : had);
    return peer;
}

// A second call does not add the groups again, but it does set the timer anew and run another
// round.
void BitTorrentPeerPool::start() {
    if (!started_) {
        Core_Wire::WireGroupPool::add_group(group_id_);
        Core_Wire::WireGroupPool::add_group(p2sp_group_id_);
    }
    // Set before round(), because get_transfer_stats() returns empty figures and connect_at_once()
    // does nothing while it is false.
    started_ = true;
    PeerPicker::register_pool(this);
    // An anonymous task is registered and has its groups, but gets no rounds: no scoring, trimming
    // or dialling by timer. on_new_candidate() makes the same test.
    if (task_.is_anonymous()) return;
    timer_.set_timer_seconds(round_seconds, true, timer_name, boost::bind(&BitTorrentPeerPool::round, this));
    round();
}

// Also run by the destructor, possibly after an earlier stop; started_ keeps the groups from being
// removed twice.
void BitTorrentPeerPool::stop() {
    PeerPicker::unregister_pool(this);
    timer_.cancel();
    super_seeding_timer_.cancel();
    quick_connect_timer_.cancel();
    sender_.cancel_pending();
    // The cancelled call would have cleared this flag. Left true, it would make on_new_candidate()
    // return at once after a restart, and quick connects would not resume.
    quick_connect_pending_ = false;
    // offer_freed_piece() posts only when the list grows from empty to one entry. Entries left
    // over from a cancelled post would keep later freed pieces from being offered.
    freed_pieces_.clear();
    if (started_) {
        Core_Wire::WireGroupPool::remove_group(group_id_);
        Core_Wire::WireGroupPool::remove_group(p2sp_group_id_);
    }
    started_ = false;
}

Core_Wire::wire_stat_t BitTorrentPeerPool::get_transfer_stats() {
    Core_Wire::wire_stat_t out;
    if (!started_) return out;
    // The wire group supplies the base figures. Bytes that came over UDP are metered by the pool
    // itself and added on top, to the receiving side only.
    Core_Wire::WireGroupPool::get_group_stat(group_id_, out);
    // The HTTP sources' bytes are in the group's figures already.
    out.receive_rate += static_cast<std::uint32_t>(udp_download_meter_.average());
    out.bytes_received += udp_downloaded_;
    return out;
}

// --- Incoming peers --------------------------------------------------------------

HandshakePeerHandler* BitTorrentPeerPool::create_incoming_peer(BitTorrentProtocolHandshake& connection,
                                                               const std::uint8_t* peer_id, std::uint32_t ip,
                                                               std::uint16_t port, bool long_padding) {
    // The id test comes first because accept_incoming() may drop connected peers and pending dials
    // to make room. A null result means the connection was refused and no peer was created.
    if (Core_Common::all_zero({peer_id, 20}) || !accept_incoming(peer_id, ip, port)) return nullptr;
    // The port is stored as 0, since the remote port of an incoming connection is not one that
    // others could dial. This also keeps the peer out of the exchange lists, see
    // is_announceable().
    BitTorrentPeer* peer = create_peer(make_peer_addr(ip, 0, peer_source_passive, -1, long_padding ? 1 : 0));
    peer->set_peer_id(peer_id);
    // create_peer() could look up strikes by address alone; now that the id is known, the lookup
    // is repeated with it.
    peer->record_strikes(strikes_of(ip, 0, peer_id));
    peer->attach(&connection);
    peer_put_into_connecting(peer);
    return peer;
}

// The tests that change nothing come first. Only a peer that has passed them can cost a connected
// peer its place or end one of our own dials.
bool BitTorrentPeerPool::accept_incoming(const std::uint8_t* peer_id, std::uint32_t ip, std::uint16_t) {
    const bt_global_context_t& options = global_options();
    if (options.bt.peer_filter == 2 && peer_id_is_xunlei(peer_id)) {
        task_.debug_info(L"refuse xl client! " + Core_Common::utf8_to_wide(peer_id_printable(peer_id)));
        return false;
    }
    if (options.refused_clients.count(peer_id_to_client_family(peer_id)) != 0) {
        task_.debug_info(L"refuse incoming BT client: " + Core_Common::utf8_to_wide(peer_id_to_client_name(peer_id)) +
                         L" - " + Core_Common::utf8_to_wide(peer_id_printable(peer_id)));
        return false;
    }
    PieceManage* manage = piece_manage();
    // The address filter is asked only once the task has all its pieces; while it still downloads,
    // incoming peers skip this test.
    if (manage && manage->is_complete() && options.bt.incoming_filter && !options.bt.incoming_filter(ip)) return false;
    Core_Wire::wire_connection_count_t counts;
    Core_Wire::wire_connection_limit_t limits;
    Core_Wire::get_connection_counts(counts);
    Core_Wire::get_connection_limits(limits);
    // A limit of 0 means no limit, here and in the other uses of max_connected and max_half_open.
    if (limits.max_connected != 0 && counts.connected >= limits.max_connected) return false;
    // Our own id at the other end means the program has connected to itself.
    if (std::memcmp(peer_id, current_peer_id(), 20) == 0) return false;
    // A duplicate needs both the same address and the same id, so two different clients behind one
    // shared address can both stay.
    for (const BitTorrentPeer* p : connected_) {
        if (p->addr().ip == ip && std::memcmp(p->peer_id(), peer_id, 20) == 0) return false;
    }
    // Bans go by address: the id of a banned peer, which anyone who talked
    // to it may show, keeps out no one at another address. The port of an
    // incoming connection is not a listening port.
    if (is_banned_incoming(ip, 0, peer_id) || is_struck_out(ip, 0, peer_id)) return false;
    if (limit_ > 0 && connected_.size() >= static_cast<std::size_t>(limit_)) {
        // Makes room for exactly one more: with a limit of 50 and 50 connected, one peer goes.
        // Protection is honoured, so if the lowest score is above 9999 nobody is dropped, and the
        // size test that follows refuses the newcomer.
        drop_worst_peers(connected_.size() - static_cast<std::size_t>(limit_) + 1, true);
        if (connected_.size() >= static_cast<std::size_t>(limit_)) return false;
    }
    // The incoming connection replaces an attempt of ours to the same host.
    for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(connecting_)) {
        // Compared by address only, because the newcomer's port says nothing about its listening
        // port. The walk uses a copy, as dropping a peer can change connecting_.
        if (p->addr().ip == ip) drop_peer(p);
    }
    return true;
}

// --- The round ---------------------------------------------------------------------

std::int32_t BitTorrentPeerPool::compute_limit(bool incoming_peers) {
    // A configured limit overrides everything below; 0 selects the automatic one.
    const std::int32_t configured = global_options().bt.pool_limit;
    if (configured != 0) return configured;
    // For the first three minutes the limit is fixed, as the transfer rates have not settled yet.
    if (task_.elapsed_seconds() <= 179) return default_limit;
    const Core_Wire::wire_stat_t stats = get_transfer_stats();
    const std::uint32_t r = std::max(stats.receive_rate, stats.send_rate);
    struct row_t {
        std::uint32_t below;
        std::int32_t with_incoming, without_incoming;
    };
    // The first row whose bound lies above the faster of the two directions applies. A rate of
    // 20000 passes 5120 and 10240 and stops at 30720: 40 peers if some are incoming, otherwise 50.
    // A rate equal to a bound falls into the next row.
    static const row_t table[] = {{5120, 30, 30}, {10240, 30, 40}, {30720, 40, 50}, {61440, 50, 60}, {102400, 55, 70}};
    for (const row_t& row : table) {
        if (r < row.below) return incoming_peers ? row.with_incoming : row.without_incoming;
    }
    return incoming_peers ? 60 : 80;
}

// The order matters: scores decide who is dropped, the new limit decides how many, and dialling
// comes after the drops so that connection_budget() counts the freed places.
void BitTorrentPeerPool::round() {
    expire_bans();
    // The score starts afresh each round from the current download rate; the bonuses below are
    // added to it and do not build up over rounds.
    for (BitTorrentPeer* p : connected_) p->set_pool_score(p->download_rate());

    std::vector<BitTorrentPeer*> ranked = connected_;
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const BitTorrentPeer* a, const BitTorrentPeer* b) { return a->pool_score() > b->pool_score(); });
    // Keeps the faster half, rounded down: of 5 connected peers, 2. Equal rates keep their order
    // in connected_ because the sort is stable.
    ranked.resize(connected_.size() / 2);
    bool incoming_peers = false;
    std::vector<BitTorrentPeer*> candidates;
    const bool family = global_options().family_extensions;
    for (BitTorrentPeer* p : connected_) {
        const bool top = std::find(ranked.begin(), ranked.end(), p) != ranked.end();
        // A peer with rate 0 gets no bonus even when it ranks in the upper half, as happens when
        // few peers send anything. If it connected less than 60 seconds ago it can still become a
        // candidate for a trial.
        if (top && p->pool_score() > 0) {
            p->set_pool_score(p->pool_score() + 20000);
        } else if (p->connected_time().elapsed_seconds() < 60) {
            candidates.push_back(p);
        }
        // Past service counts a little: 5242880 bytes are 5120 KiB, which adds 100 + 51 = 151. Any
        // download at all adds at least 100.
        if (const auto down = static_cast<std::uint64_t>(p->download_meter().get_total()); down != 0)
            p->set_pool_score(p->pool_score() + static_cast<std::uint32_t>(100 + (down / 1024) / 100));
        if (p->is_incoming()) {
            p->set_pool_score(p->pool_score() + 300);
            incoming_peers = true;
        }
        if (family && p->is_family_authenticated()) p->set_pool_score(p->pool_score() + 400);
    }
    // At most a third of the connected peers, rounded down, get a newcomer's bonus. With 10
    // connected and 6 young ones, 3 are picked at random, so that the same ones are not favoured
    // by their place in the list.
    const std::size_t third = connected_.size() / 3;
    if (candidates.size() > third) {
        std::shuffle(candidates.begin(), candidates.end(), Core_Common::thread_rand_engine_t{});
        candidates.resize(third);
    }
    // Lifts the chosen newcomers above the 9999 mark that drop_worst_peers() respects, so an
    // incoming peer cannot push them out before they had a chance to send. The 20000 for fast
    // peers does the same and ranks them higher still.
    for (BitTorrentPeer* p : candidates) p->set_pool_score(p->pool_score() + 10000);

    limit_ = compute_limit(incoming_peers);

    Core_Wire::wire_connection_count_t counts;
    Core_Wire::wire_connection_limit_t limits;
    Core_Wire::get_connection_counts(counts);
    Core_Wire::get_connection_limits(limits);
    std::size_t global_excess = 0, pool_excess = 0;
    if (limits.max_connected != 0 && counts.connected > limits.max_connected)
        global_excess = counts.connected - limits.max_connected;
    if (limit_ > 0 && connected_.size() > static_cast<std::size_t>(limit_))
        pool_excess = connected_.size() - static_cast<std::size_t>(limit_);
    // The larger excess is enough, since each dropped peer lowers both counts: 5 too many in the
    // program and 3 in the pool means 5 drops. Protection is off here, because a limit already
    // exceeded has to be met even at the cost of a high score.
    drop_worst_peers(std::max(global_excess, pool_excess), false);

    if (!global_options().bt.passive) connect_new_peers(connection_budget(incoming_peers));

    // Runs in the first round and then whenever the interval has passed, so the real spacing is
    // the interval rounded up to a whole round.
    if (!pex_time_.is_started() || pex_time_.elapsed_seconds() >= pex_delta_seconds) {
        pex_time_.reset();
        build_pex_delta();
    }
    // Walks a copy, since requesting blocks can lead to a peer leaving connected_.
    for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(connected_)) {
        if (p->cache_throttled()) p->fill_requests();
        p->adapt_request_depth();
        // Passed-over requests are otherwise found only as blocks arrive.
        p->ask_passed_over_again();
    }
}

// Says how many dials may start now: the smallest of the pool's own room, the program's connection
// room and its half-open room, and not below 0.
std::size_t BitTorrentPeerPool::connection_budget(bool incoming_peers) const {
    Core_Wire::wire_connection_count_t counts;
    Core_Wire::wire_connection_limit_t limits;
    Core_Wire::get_connection_limits(limits);
    std::int64_t b = limit_;
    const auto n = static_cast<std::int64_t>(connected_.size());
    // The pool's own connects under way count against its limit: ones that
    // get no answer hold their slots until their time-out, and must leave
    // the program's other half-open slots to the addresses that follow.
    const auto dialling = static_cast<std::int64_t>(connecting_.size());
    // Without incoming peers the pool aims above its limit, more so the emptier it is, because
    // many dials fail; round() trims any surplus. For a limit of 50: with 20 connected the target
    // is 75, with 30 it is 66, with 35 it is 62, with 45 it is 60. At 20 connected and 5 being
    // dialled, the pool's own room is 75 - 20 - 5 = 50.
    if (!incoming_peers) {
        if (n < b / 2) b += b / 2;
        else if (n < 2 * b / 3) b += b / 3;
        else if (n < 4 * b / 5) b += b / 4;
        else b += b / 5;
    } else if (n < b / 5) {
        b += b / 2;
    }
    // With a limit of 0 the pool sets no bound of its own and only the program-wide limits apply.
    std::int64_t budget = std::numeric_limits<std::int32_t>::max();
    if (b != 0) budget = std::max<std::int64_t>(0, b - n - dialling);
    Core_Wire::get_connection_counts(counts);
    // Subtracted in signed 64 bits: a count already above the limit gives a negative number that
    // is raised to 0, where an unsigned difference would become a huge budget.
    if (limits.max_connected != 0)
        budget = std::min<std::int64_t>(budget, std::max<std::int64_t>(0, std::int64_t{limits.max_connected} -
                                                                              counts.connected));
    if (limits.max_half_open != 0)
        budget = std::min<std::int64_t>(budget, std::max<std::int64_t>(0, std::int64_t{limits.max_half_open} -
                                                                              counts.connecting));
    return static_cast<std::size_t>(budget);
}

// Merges a burst of candidates into one dialling pass. The first one sets the pending flag; those
// that follow return at once until connect_at_once() has run.
void BitTorrentPeerPool::on_new_candidate() {
    if (!started_ || quick_connect_pending_ || task_.is_anonymous() || global_options().bt.passive) return;
    quick_connect_pending_ = true;
    // If no quick connect has run yet, the full interval counts as passed and the first one is not
    // delayed.
    const std::int64_t since = last_quick_connect_.is_started() ? last_quick_connect_.elapsed_milliseconds() : quick_connect_ms;
    if (since >= quick_connect_ms) {
        // After the current event: a tracker answer delivers its whole
        // list before the pool picks from it.
        sender_.post(boost::bind(&BitTorrentPeerPool::connect_at_once, this), quick_connect_timer_name);
    } else {
        // Too soon after the last pass: waits only for the rest of the interval, so passes stay at
        // least quick_connect_ms apart.
        quick_connect_timer_.set_timer(static_cast<std::uint32_t>(quick_connect_ms - since), false,
                                       quick_connect_timer_name, boost::bind(&BitTorrentPeerPool::connect_at_once, this));
    }
}

void BitTorrentPeerPool::peer_release(BitTorrentPeer* peer) {
    // (Incoming peers are recorded as "passive"; their link may be gone.)
    const bool dialling = peer->addr().source != peer_source_passive &&
                          std::find(connecting_.begin(), connecting_.end(), peer) != connecting_.end();
    // The question whether this was one of our dials has to be answered before this call, which
    // takes the peer out of the pool's lists. A failed dial frees a slot, so the next address is
    // tried without waiting for the round.
    PeerPoolBase::peer_release(peer);
    if (dialling) on_new_candidate();
}

void BitTorrentPeerPool::connect_at_once() {
    // Cleared before anything else, so that a dial that fails during this pass can schedule the
    // next one.
    quick_connect_pending_ = false;
    // Tested again because the pool may have stopped, or the option changed, between scheduling
    // and running.
    if (!started_ || global_options().bt.passive) return;
    last_quick_connect_.reset();
    const bool incoming_peers = std::any_of(connected_.begin(), connected_.end(),
                                            [](const BitTorrentPeer* p) { return p->is_incoming(); });
    connect_new_peers(connection_budget(incoming_peers));
}

// Finds the lowest score afresh for each drop; on a tie the peer that stands earlier in connected_
// goes.
void BitTorrentPeerPool::drop_worst_peers(std::size_t count, bool honour_protection) {
    while (count-- > 0 && !connected_.empty()) {
        BitTorrentPeer* worst = connected_.front();
        for (BitTorrentPeer* p : connected_) {
            if (p->pool_score() < worst->pool_score()) worst = p;
        }
        // The worst peer is the minimum, so if it is protected then so are the others. The caller
        // may get fewer drops than it asked for and has to check the size itself, as
        // accept_incoming() does.
        if (honour_protection && worst->pool_score() > 9999) return;
        // Set before the drop, so that the time is already known when the peer is released.
        worst->forget_for(BitTorrentPeer::forget_dropped);
        drop_peer(worst);
    }
}

void BitTorrentPeerPool::connect_new_peers(std::size_t budget) {
    if (budget == 0) return;
    const std::int64_t now = Core_Common::timestamp_auto::now();
    // The candidates in groups that are dialled in turn: the new addresses
    // by origin (each tracker, each peer that listed some), the history, the
    // addresses filed at a disconnect and the failed ones that rested, so
    // that one origin's thousands never stand before another's few.
    std::vector<std::vector<peer_addr_t>> groups;
    for (const std::vector<std::size_t>& indices : new_.origin_groups()) {
        std::vector<peer_addr_t>& group = groups.emplace_back();
        group.reserve(indices.size());
        for (const std::size_t i : indices) group.push_back(new_[i].addr);
    }
    std::vector<peer_addr_t> history, rested, failed;
    // Entries with filing 0 are plain history and may be dialled at any time; those filed at a
    // disconnect wait until redial_wait_ms has passed.
    for (const seen_peer_t& s : seen_) {
        if (s.filing == 0) history.push_back(s.addr);
        else if (now - s.filed_at >= redial_wait_ms) rested.push_back(s.addr);
    }
    for (const dead_peer_t& d : dead_) {
        if (now - d.filed_at >= redial_wait_ms) failed.push_back(d.addr);
    }
    for (std::vector<peer_addr_t>* list : {&history, &rested, &failed}) {
        if (list->empty()) continue;
        // Starts each list at a random place while keeping its order: a, b, c, d rotated by 2
        // becomes c, d, a, b. A small budget would otherwise try the same first entries on every
        // pass. Empty lists are skipped above, so the random range is not 0.
        std::rotate(list->begin(), list->begin() + Core_Common::random_below(static_cast<unsigned>(list->size())),
                    list->end());
        groups.push_back(std::move(*list));
    }
    // When the budget is smaller than the number of groups, only the first ones get a turn;
    // shuffling varies which those are.
    std::shuffle(groups.begin(), groups.end(), Core_Common::thread_rand_engine_t{});
    std::vector<peer_addr_t> chosen;
    std::unordered_set<std::uint64_t> taken;
    std::vector<std::size_t> next(groups.size(), 0);
    // Takes one address from each group per pass until the budget is used up or a whole pass
    // yields nothing. With a budget of 4 and groups of 1000, 2 and 1 addresses, the big group
    // gives 2 and the others 1 each.
    for (bool any = true; any && chosen.size() < budget;) {
        any = false;
        for (std::size_t g = 0; g < groups.size() && chosen.size() < budget; ++g) {
            while (next[g] < groups[g].size()) {
                const peer_addr_t& a = groups[g][next[g]++];
                // An address without a port, or one that is struck out, does not cost the group
                // its turn: the inner loop moves on to the group's next entry.
                if (a.port == 0 || is_struck_out(a.ip, a.port)) continue;
                // The key packs address and port into 48 bits, so an address listed by both a
                // tracker and the history is dialled once.
                if (!taken.insert(std::uint64_t{a.ip} << 16 | a.port).second) continue;
                chosen.push_back(a);
                any = true;
                break;
            }
        }
    }
    // Dialling starts only after the choice is complete and works on copied addresses, so changes
    // to the candidate lists during peer_connect() cannot disturb it.
    for (const peer_addr_t& a : chosen) {
        BitTorrentPeer* peer = peer_connect(a.ip, a.port, a.source, a.serial, a.flags);
        peer->set_encryption_level(outgoing_encryption_level());
        if (!peer->connect()) drop_peer(peer);
    }
}

// --- Services for the peers ------------------------------------------------------

bool BitTorrentPeerPool::is_super_seeding() const { return task_.is_super_seeding(); }

void BitTorrentPeerPool::get_bitfield_for_peer(std::vector<std::uint8_t>& out) {
    out.clear();
    PieceManage* manage = piece_manage();
    if (!manage) return;
    const bool super_seeding = is_super_seeding();
    manage->get_bitfield_bytes(out, super_seeding);
    // Armed only if it is not running yet; otherwise each further peer asking for the bitfield
    // would push the round back by another 7 seconds.
    if (super_seeding && !super_seeding_timer_.is_armed())
        super_seeding_timer_.set_timer_seconds(7, false, super_seeding_timer_name,
                                               boost::bind(&BitTorrentPeerPool::super_seeding_round, this));
}

void BitTorrentPeerPool::on_peer_has_piece(std::uint32_t index) {
    if (PieceManage* manage = piece_manage()) manage->availability_inc(static_cast<std::int32_t>(index));
    // A peer gaining a piece may show that an offer has spread, so the next round is brought
    // forward to 1 second from now. With less than 2 seconds left the timer stays as it is, and a
    // stream of such messages cannot keep postponing it.
    if (is_super_seeding() && super_seeding_timer_.is_armed() && super_seeding_timer_.remaining_seconds() >= 2)
        super_seeding_timer_.set_timer_seconds(1, false, super_seeding_timer_name,
                                               boost::bind(&BitTorrentPeerPool::super_seeding_round, this));
}

// The counterpart of on_peer_has_piece(). The counts have to stay in balance, as
// super_seeding_round() picks the rarest piece by them.
void BitTorrentPeerPool::on_peer_lost_piece(std::uint32_t index) {
    if (PieceManage* manage = piece_manage()) manage->availability_dec(static_cast<std::int32_t>(index));
}

void BitTorrentPeerPool::count_complete_peer(bool complete) { count_in(complete_peers_, complete); }

void BitTorrentPeerPool::count_unchoking_us(bool unchoking) { count_in(unchoking_us_, unchoking); }

void BitTorrentPeerPool::count_unchoked(bool now_unchoked) { count_in(unchoked_, now_unchoked); }

void BitTorrentPeerPool::count_download(std::uint32_t bytes) {
    download_meter_.add(static_cast<std::int32_t>(bytes));
    downloaded_ += bytes;
}

void BitTorrentPeerPool::count_upload(std::uint32_t bytes) {
    upload_meter_.add(static_cast<std::int32_t>(bytes));
    uploaded_ += bytes;
}

void BitTorrentPeerPool::super_seeding_round() {
    PieceManage* manage = piece_manage();
    // Returning here leaves the timer unarmed, so the rounds end with super seeding.
    // get_bitfield_for_peer() starts them again.
    if (!manage || !is_super_seeding()) return;
    const std::uint32_t count = manage->piece_count();
    for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(connected_)) {
        // Skips peers whose offer record does not have one entry per piece, and those whose own
        // bitfield is not in the availability counts yet.
        if (p->offered().size() != count || !p->bitfield_counted()) continue;
        bool offered_any = false, spreading = false;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (!p->offered().get(i)) continue;
            offered_any = true;
            // Fewer than two counted holders means the offered piece has not been passed on yet.
            // While that is true of one of its offers, the peer gets no new one, which pushes it
            // to upload what it has.
            if (manage->get_availability(static_cast<std::int32_t>(i)) < 2) spreading = true;
        }
        if (offered_any && spreading) continue;
        // The rarest piece this peer neither holds nor was offered; ties at
        // random, so that peers do not all get the same one.
        std::int64_t best = -1;
        std::uint32_t best_availability = std::numeric_limits<std::uint32_t>::max(), ties = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            if (p->offered().get(i) || p->bitfield().get(i)) continue;
            const std::uint32_t a = manage->get_availability(static_cast<std::int32_t>(i));
            if (a < best_availability) {
                best_availability = a;
                best = i;
                ties = 1;
            } else if (a == best_availability && Core_Common::random_below(++ties) == 0) {
                best = i;
            }
        }
        // The peer already holds or was offered every piece.
        if (best < 0) continue;
        p->offer_piece(static_cast<std::uint32_t>(best));
    }
    // The timer fires once, so each round has to arm the next.
    super_seeding_timer_.set_timer_seconds(7, false, super_seeding_timer_name,
                                           boost::bind(&BitTorrentPeerPool::super_seeding_round, this));
}

void BitTorrentPeerPool::note_departing_peer(BitTorrentPeer* peer) {
    if (global_options().bt.passive) seen_.clear();
    // If the leaving peer was fetching the metadata, another connected peer gets the chance to
    // take over.
    release_metadata_fetch(peer, true);
}

void BitTorrentPeerPool::note_metadata_size(std::uint64_t size) {
    // A few distinct sizes are enough to tell the agreed one; more are
    // not kept.
    constexpr std::size_t sizes_kept = 16;
    // A size already listed still gains votes when the table is full; only a seventeenth distinct
    // size is ignored.
    if (metadata_sizes_.size() >= sizes_kept && metadata_sizes_.count(size) == 0) return;
    ++metadata_sizes_[size];
}

// Lets one peer at a time fetch the metadata. The current holder may claim again, for instance
// after a new vote, and is tested against the votes once more.
bool BitTorrentPeerPool::claim_metadata_fetch(BitTorrentPeer* peer, std::uint64_t size) {
    if (metadata_fetcher_ != nullptr && metadata_fetcher_ != peer) return false;
    const auto it = metadata_sizes_.find(size);
    if (it == metadata_sizes_.end()) return false;
    // The claimed size must have at least as many votes as any other: 3 against 5 is refused,
    // while 5 against 5 passes for either.
    for (const auto& [other, count] : metadata_sizes_) {
        if (count > it->second) return false;
    }
    metadata_fetcher_ = peer;
    return true;
}

void BitTorrentPeerPool::release_metadata_fetch(BitTorrentPeer* peer, bool offer_next) {
    if (metadata_fetcher_ != peer) return;
    // Cleared before the walk, because claim_metadata_fetch() refuses everyone else while a holder
    // is set. The walk ends as soon as one of the peers has claimed.
    metadata_fetcher_ = nullptr;
    if (!offer_next) return;
    for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(connected_)) {
        if (metadata_fetcher_ != nullptr) return;
        if (p != peer) p->start_metadata_download();
    }
}

bool BitTorrentPeerPool::is_request_servable(std::uint32_t index, std::uint32_t begin, std::uint32_t length) const {
    PieceManage* manage = piece_manage();
    if (!manage || index >= manage->piece_count()) return false;
    const auto piece = static_cast<std::int32_t>(index);
    // The sum is made in 64 bits: in 32 bits a begin of 4294967295 plus 16384 would wrap to 16383
    // and pass. The size is asked for this very piece, as the last one may be shorter.
    return manage->is_verified(piece) && length <= BitTorrentPeer::max_block_length &&
           std::uint64_t{begin} + length <= manage->piece_size(piece);
}

void BitTorrentPeerPool::release_slice(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                                       std::uint32_t serial) {
    PieceManage* manage = piece_manage();
    if (!manage) return;
    const auto piece = static_cast<std::int32_t>(index);
    // The result tells whether the release left something to be requested again; only then are
    // idle peers offered the piece. The source entry of this connection is removed either way.
    const bool freed = manage->release_slice_request(piece, begin, length);
    manage->drop_piece_source(piece, serial);
    if (freed) offer_freed_piece(index);
}

void BitTorrentPeerPool::offer_freed_piece(std::uint32_t index) {
    if (std::find(freed_pieces_.begin(), freed_pieces_.end(), index) != freed_pieces_.end()) return;
    // Several releases before the posted call share it: only the entry that makes the list one
    // long posts, later ones just join.
    freed_pieces_.push_back(index);
    // Not from here: the release may come from a peer that is leaving, or
    // from a walk over the connected peers (a cancel at each of them).
    if (freed_pieces_.size() == 1)
        sender_.post(boost::bind(&BitTorrentPeerPool::offer_freed_pieces, this), offer_freed_name);
}

void BitTorrentPeerPool::offer_freed_pieces() {
    // Takes the whole list and empties the member before any peer is asked. Pieces freed during
    // the walk then start a new list and a new post.
    const std::vector<std::uint32_t> freed = std::move(freed_pieces_);
    freed_pieces_.clear();
    PieceManage* manage = piece_manage();
    if (!manage) return;
    for (const std::uint32_t index : freed) {
        // Present or deselected meanwhile: nothing to offer.
        if (manage->has_piece(static_cast<std::int32_t>(index))) request_piece_from_idle_peers(index);
    }
}

bool BitTorrentPeerPool::get_metadata_piece(std::uint32_t n, std::string& out, std::uint64_t& total_size,
                                            std::uint32_t& piece_count) const {
    const std::string& info = task_.metadata();
    // Size and piece count are filled in even when the call returns false, so a caller can still
    // tell the two apart from a missing piece.
    total_size = info.size();
    piece_count = metadata_piece_count(total_size);
    const std::uint32_t length = metadata_piece_length(total_size, n);
    if (length == 0) return false;
    // Piece n starts at n times metadata_piece_size; the multiplication is done in size_t, and
    // length is shorter for a last piece that is not full.
    out.assign(info, std::size_t{n} * metadata_piece_size, length);
    return true;
}

void BitTorrentPeerPool::request_piece_from_idle_peers(std::uint32_t index) {
    for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(connected_)) {
        // Only peers that could ask right now: they do not choke us, we want something from them,
        // nothing is outstanding and they hold the piece. The index picks the peers;
        // fill_requests() chooses the blocks itself.
        if (!p->choked_by_peer() && p->interest_wanted() && p->outstanding().empty() && p->bitfield().get(index))
            p->fill_requests();
    }
}

void BitTorrentPeerPool::cancel_block_at_peers(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                                               BitTorrentPeer* except) {
    // Walks connected_ itself and not a copy, so cancel_request() must not add or remove peers.
    // That is one reason why offer_freed_piece() posts its work.
    for (BitTorrentPeer* p : connected_) {
        if (p != except) p->cancel_request(index, begin, length);
    }
}

void BitTorrentPeerPool::on_wanted_pieces_changed() {
    for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(connected_)) p->drop_unwanted_requests();
}

void BitTorrentPeerPool::blame_sender(std::uint32_t index, std::uint32_t serial) {
    peer_addr_t addr;
    std::uint8_t peer_id[20] = {};
    // Fills in the address and id recorded for that serial, which works even if the connection has
    // closed since. A result of 0 means there is nothing to act on.
    const std::uint16_t strikes = strike_sender(serial, addr, peer_id);
    if (strikes == 0) return;
    // Every live connection of that sender carries the count: one that
    // closed and dialed again is not a new sender.
    bool live = false;
    for (const auto* list : {&connected_, &connecting_}) {
        for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(*list)) {
            // The connection that sent the piece is blamed for it; other connections of the same
            // sender only take over the count. The lists are copied, since a peer may be dropped
            // for its strikes here.
            if (p->addr().serial == serial) {
                p->blame_for_piece(index, strikes);
            } else if (PeerStrikeBook::same_sender(p->addr().ip, p->addr().port, p->peer_id(), addr.ip, addr.port,
                                                   peer_id)) {
                p->take_strikes(strikes);
            } else {
                continue;
            }
            live = true;
        }
    }
    // With no live connection left to act on the count, the ban has to be filed here, from the
    // recorded address and id.
    if (!live && strikes >= BitTorrentPeer::max_strikes) {
        task_.debug_info(L"peer struck out after it left: " +
                         Core_Common::utf8_to_wide(Core_Common::ip_to_string(addr.ip)));
        file_ban(addr, peer_id, BitTorrentPeer::forget_struck_out);
    }
}

void BitTorrentPeerPool::on_piece_verdict(const piece_verdict_t& verdict) {
    // Verdicts name connections by serial, and both tests are made for each peer. vouch() gets
    // true only for the one that was the piece's sole sender.
    for (BitTorrentPeer* p : connected_) {
        const std::uint32_t serial = p->addr().serial;
        if (std::find(verdict.paroled.begin(), verdict.paroled.end(), serial) != verdict.paroled.end()) p->parole();
        if (std::find(verdict.vouched.begin(), verdict.vouched.end(), serial) != verdict.vouched.end())
            p->vouch(verdict.sole == serial);
    }
}

void BitTorrentPeerPool::redial_known_peers() {
    // The peers closed a moment ago were working: they are tried at once,
    // not after the usual wait.
    const std::int64_t now = Core_Common::timestamp_auto::now();
    // Dates each entry back just far enough to pass the wait test in connect_new_peers(), whose
    // comparison includes equality. Older entries keep their time, and the failed addresses in
    // dead_ still have to rest.
    for (seen_peer_t& s : seen_) s.filed_at = std::min(s.filed_at, now - redial_wait_ms);
    if (!seen_.empty() || !new_.empty()) on_new_candidate();
}

void BitTorrentPeerPool::reconnect_long_padding(BitTorrentPeer* peer) {
    // A copy, because the peer must not be read after drop_peer(). The new connection keeps the
    // address, source, serial and flags but starts at encryption level 2.
    const peer_addr_t addr = peer->addr();
    drop_peer(peer);
    BitTorrentPeer* again = peer_connect(addr.ip, addr.port, addr.source, addr.serial, addr.flags);
    again->set_encryption_level(2);
    if (!again->connect()) drop_peer(again);
}

// Gives 0 unless the encryption option is 2 or 3. With it on, an encryption_out of 2 or 3 gives
// level 2 and other values give 1.
std::uint8_t BitTorrentPeerPool::outgoing_encryption_level() {
    const bt_options_t& options = global_options().bt;
    if (options.encryption != 2 && options.encryption != 3) return 0;
    return options.encryption_out == 2 || options.encryption_out == 3 ? 2 : 1;
}

void BitTorrentPeerPool::retry_other_encryption(const peer_addr_t& addr) {
    // Posted, so that the connection that failed can leave the lists first; otherwise the check
    // below would find it and give up. The address is captured by value, as its peer may be gone
    // by then.
    sender_.post(
        [this, addr] {
            if (!started_ || global_options().bt.passive) return;
            for (const auto* live : {&connecting_, &connected_}) {
                for (const BitTorrentPeer* p : *live)
                    if (p->addr().ip == addr.ip && p->addr().port == addr.port) return;
            }
            BitTorrentPeer* again = peer_connect(addr.ip, addr.port, addr.source, addr.serial, addr.flags);
            again->set_encryption_level(outgoing_encryption_level());
            again->mark_encryption_retry();
            if (!again->connect()) drop_peer(again);
        },
        "BitTorrentPeerPool::retry_other_encryption");
}

void BitTorrentPeerPool::announce_have(std::int32_t piece, bool fully_selected) {
    if (piece < 0) return;
    // With super seeding on, peers learn of pieces through offers only, so a general announcement
    // would undo that. The peers are still called with false, so that they can update their own
    // state.
    const bool send = fully_selected && !is_super_seeding();
    for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(connected_))
        p->announce_have(static_cast<std::uint32_t>(piece), send);
}

// The pool does not track who asked for the block: each connected peer is told, and all share the
// one buffer.
void BitTorrentPeerPool::on_block_read(std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                                       const boost::shared_ptr<Core_Common::vector_buffer>& data) {
    for (BitTorrentPeer* p : std::vector<BitTorrentPeer*>(connected_)) p->on_block_read(index, begin, length, data);
}

// --- Peer exchange -----------------------------------------------------------------------

std::string BitTorrentPeerPool::build_pex_full() const {
    // A full list for a peer that has had none yet. It leaves pex_set_ alone, so the running
    // deltas are not affected.
    std::vector<pex_peer_t> added;
    for (const BitTorrentPeer* p : connected_) {
        if (added.size() >= pex_max_added) break;
        if (is_announceable(p)) added.push_back(pex_entry(p));
    }
    return encode_pex_message(added, {});
}

// Compares the announceable peers with pex_set_, the set last announced. If that held A, B, C and
// now B, C, D are connected, the delta adds D and drops A, and the set becomes B, C, D.
void BitTorrentPeerPool::build_pex_delta() {
    std::vector<std::pair<std::uint32_t, std::uint16_t>> current;
    std::vector<pex_peer_t> added, dropped;
    family_new_.clear();
    for (const BitTorrentPeer* p : connected_) {
        if (!is_announceable(p)) continue;
        const std::pair<std::uint32_t, std::uint16_t> key{p->addr().ip, p->addr().port};
        const bool known = std::find(pex_set_.begin(), pex_set_.end(), key) != pex_set_.end();
        if (!known) {
            // The walk stops at the limit; the rest wait for the next delta.
            if (added.size() >= pex_max_added) break;
            added.push_back(pex_entry(p));
            family_new_.push_back(family_entry(p));
        }
        current.push_back(key);
    }
    for (const auto& old : pex_set_) {
        const bool present = std::find(current.begin(), current.end(), old) != current.end();
        if (present) continue;
        // Still connected but beyond this delta's walk: not dropped.
        const bool live = std::any_of(connected_.begin(), connected_.end(), [&](const BitTorrentPeer* p) {
            return is_announceable(p) && p->addr().ip == old.first && p->addr().port == old.second;
        });
        // The walk above may have stopped before it reached this peer. Putting it back keeps it in
        // the set, so it is neither reported as dropped now nor as added later.
        if (live) {
            current.push_back(old);
            continue;
        }
        pex_peer_t d;
        d.ip = old.first;
        d.port = old.second;
        dropped.push_back(d);
    }
    pex_delta_ = encode_pex_message(added, dropped);
    // Holds only what has been announced, so peers cut off by the limit are still unknown next
    // time and get added then.
    pex_set_ = std::move(current);
}

std::vector<family_peer_entry_t> BitTorrentPeerPool::build_family_list_full() const {
    std::vector<family_peer_entry_t> out;
    for (const BitTorrentPeer* p : connected_) {
        if (out.size() >= pex_max_added) break;
        if (is_announceable(p)) out.push_back(family_entry(p));
    }
    return out;
}

// --- Hooks for the extra sources -----------------------------------------------------------

void BitTorrentPeerPool::on_p2sp_slice_saved(std::uint64_t offset, std::uint32_t length) {
    PieceManage* manage = piece_manage();
    // A piece length of 0 would make the division below fail.
    if (!manage || manage->piece_length() == 0) return;
    const std::uint32_t piece_length = manage->piece_length();
    // Turns the offset in the whole content into a piece and a place in it: with pieces of 1048576
    // bytes, offset 3211264 is piece 3, begin 65536. A length of 65536 is then logged as 64k to
    // 128k.
    const auto piece = static_cast<std::uint32_t>(offset / piece_length);
    const auto begin = static_cast<std::uint32_t>(offset % piece_length);
    std::wostringstream line;
    line << L"slice P2SP downloaded OK, cancel other peers. piece: " << piece << L"(" << begin / 1024 << L"k-"
         << (begin + length) / 1024 << L"k)";
    task_.debug_info(line.str());
    // The slice has arrived, so it is cancelled at the connected peers and then at the other HTTP
    // sources, which would otherwise deliver it again.
    cancel_block_at_peers(piece, begin, length);
    task_.cancel_slice_at_p2sp_sources(offset, length);
}

}  // namespace Core_BitTorrent
