/*
 * Does the bookkeeping that is the same for any kind of extra source: waiting for the storage
 * cache, dropping late verdicts, counting hash failures and closing a range. The source kind
 * supplies the stop, the next request and the pool link through virtual methods. A failure has to
 * be counted before end_range runs, because end_range reads the stop flag to decide whether to
 * post another request.
 */
#include "core/bittorrent/sources/p2sp_client.h"

#include "core/bittorrent/base/peer_addr.h"
#include "core/bittorrent/sources/p2sp_source_handler.h"

#include <utility>

namespace Core_BitTorrent {

const char* p2sp_state_text(int state) {
    static const char* const texts[] = {
        "[new_client] ",       "[connecting] ",        "[receiving] ",   "[requesting] ",
        "[wait_cache_flush] ", "[wait_peer_busy] ",    "[wait_rcv_timeout] ", "[finished] ",
        "[stop_error] ",       "[stop_timeout] ",      "[stop_by_user] ", "[stop_duplicate] ",
    };
    // The texts follow the enum's order; a state outside 0 to 11 gives an empty text.
    return state >= 0 && state <= p2sp_state_stop_duplicate ? texts[state] : "";
}

P2spClient::P2spClient(P2spSourceHandler* pool, std::string text1_, std::string text2_, p2sp_source_kind_enum kind_)
    : number(next_peer_serial()), text1(std::move(text1_)), text2(std::move(text2_)), kind(kind_) {
    if (pool) pieces.resize(pool->piece_count());
}

bool P2spClient::cache_lets_transfer(P2spSourceHandler& pool, bool& started) {
    started = false;
    if (cache_wait) {
        if (!pool.cache_below_resume()) return false;
        cache_wait = false;
        return true;
    }
    if (!pool.cache_over_limit()) return true;
    cache_wait = true;
    started = true;
    return false;
}

p2sp_verdict_callback_t P2spClient::verdict_in_round(p2sp_verdict_callback_t then) {
    return [this, alive = std::weak_ptr<const bool>(alive_), round = verdict_round_,
            then = std::move(then)](p2sp_verdict_enum verdict) {
        // The weak pointer is tested first, because reading verdict_round_ needs a living source.
        // A callback made in round 4 does nothing once end_verdict_round has moved the count to 5.
        if (alive.expired() || round != verdict_round_) return;
        then(verdict);
    };
}

void P2spClient::count_failure(std::int32_t piece) {
    pieces.clear(static_cast<std::uint32_t>(piece));
    if (++failures >= max_failures) {
        stopped_by_failures_ = true;
        stop_for_failures("shutdown connection for too many errors.");
    }
}

void P2spClient::end_range(bool piece_completed, std::uint64_t offset, std::uint32_t length) {
    if (piece_completed) {
        if (P2spSourceHandler* pool = list_pool()) pool->on_p2sp_slice_saved(offset, length);
    }
    if (!stopped_by_failures_) post_next_range();
}

void P2spClient::finish_state(bool duplicate, bool file_complete, int& state, std::string& status) {
    // Only states 0 to 6 are still working; a source that already finished or stopped keeps its
    // state and status.
    if (state < p2sp_state_new_client || state > p2sp_state_wait_rcv_timeout) return;
    if (file_complete) {
        state = p2sp_state_finished;
        status = "download_finish";
    } else {
        state = duplicate ? p2sp_state_stop_duplicate : p2sp_state_stop_by_user;
        status = "download_cancel";
    }
}

}  // namespace Core_BitTorrent
