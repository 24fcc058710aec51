#include "core/bittorrent/peer/peer_exchange_budget.h"

#include <algorithm>

namespace Core_BitTorrent {

bool PeerExchangeBudget::admit(std::int64_t now_ms, std::size_t listed, std::size_t& taken) {
    taken = 0;
    // The oldest of the last four arrived less than a minute ago: this is
    // the fifth within a minute.
    if (seen_ == messages_per_minute && now_ms - arrivals_[next_] < minute_ms) return false;
    arrivals_[next_] = now_ms;
    next_ = (next_ + 1) % messages_per_minute;
    seen_ = std::min(seen_ + 1, messages_per_minute);
    if (!minute_started_ || now_ms - minute_start_ >= minute_ms) {
        minute_started_ = true;
        minute_start_ = now_ms;
        taken_in_minute_ = 0;
    }
    taken = std::min({listed, addresses_per_message, addresses_per_minute - taken_in_minute_});
    taken_in_minute_ += taken;
    return true;
}

}  // namespace Core_BitTorrent
