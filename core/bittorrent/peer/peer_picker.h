#pragma once
// The upload-slot round over every running task together, run by the
// BitTorrent module's 10-second "PeerPicker" timer: it sorts the connected
// peers of all started pools into groups, unchokes the best downloaders among
// the peers we trade with, lets new peers in at random, gives spare slots to
// peers that only download from us, grants credit to peers that gave us more
// than they got, and drops peers that are useless or unwelcome. A pool takes
// part from its start to its stop. GUI thread only.
#include <cstdint>
#include <vector>

namespace Core_BitTorrent {

class BitTorrentPeer;
class PeerPoolHandler;

// Indices of the round's statistics counters in the global context.
enum choke_counter_enum {
    choke_unchoked_by_rank = 0,
    choke_unchoked_by_credit,
    choke_new_unchoked,
    choke_new_unchoked_by_credit,
    choke_upload_only_unchoked,
    choke_upload_only_unchoked_limited,
    choke_trading_choked,
    choke_new_choked,
    choke_upload_only_choked,
    choke_not_wanted_choked,
    choke_trading_slots,
    choke_new_slots,
    choke_upload_only_slots,
    choke_counter_count
};

class PeerPicker {
public:
    static constexpr std::uint32_t dropped_forget_seconds = 600;
    static constexpr std::uint32_t banned_forget_seconds = 864000;
    static constexpr std::int64_t trading_age_seconds = 60;
    static constexpr std::uint64_t trading_credit_bytes = 1048576;
    static constexpr std::uint32_t upload_only_limit = 1024;

    struct entry_t {
        BitTorrentPeer* peer = nullptr;
        std::uint32_t score = 0;
    };
    struct groups_t {
        std::vector<entry_t> not_wanted, trading, fresh, upload_only, dropped, banned;
    };

    // A started pool joins the round; a stopped one leaves it. Pools are
    // visited in info-hash order.
    static void register_pool(PeerPoolHandler* pool);
    static void unregister_pool(PeerPoolHandler* pool);
    static std::size_t pool_count();

    // The round the module's "PeerPicker" timer runs.
    static void choke_round();
    // Puts one connected peer into at most one group.
    static void classify_peer(BitTorrentPeer* peer, groups_t& groups);
};

}  // namespace Core_BitTorrent
