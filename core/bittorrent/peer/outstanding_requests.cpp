/*
 * Keeps the ordered list and the index of its blocks in step: every change here touches both, so a
 * block is in the index exactly when one record in the list has it.
 */
#include "core/bittorrent/peer/outstanding_requests.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace Core_BitTorrent {

bool OutstandingRequests::push_back(const outstanding_request_t& request) {
    if (!index_.insert(request.block).second) return false;
    list_.push_back(request);
    return true;
}

bool OutstandingRequests::erase(const block_request_t& block, outstanding_request_t& removed) {
    // Once the index has confirmed the block, the search below must find it, so its result is used
    // without a check against the end.
    if (index_.erase(block) == 0) return false;
    // Searched from the front, where the answered block nearly always is.
    const auto it = std::find_if(list_.begin(), list_.end(),
                                 [&](const outstanding_request_t& r) { return r.block == block; });
    removed = *it;
    list_.erase(it);
    return true;
}

std::vector<outstanding_request_t> OutstandingRequests::take_front(std::size_t n) {
    n = std::min(n, list_.size());
    const auto end = list_.begin() + static_cast<std::ptrdiff_t>(n);
    std::vector<outstanding_request_t> taken(list_.begin(), end);
    list_.erase(list_.begin(), end);
    // Works from the copies, as the list's own records are already gone.
    for (const outstanding_request_t& r : taken) index_.erase(r.block);
    return taken;
}

OutstandingRequests::list_t OutstandingRequests::take_all() {
    index_.clear();
    return std::exchange(list_, {});
}

}  // namespace Core_BitTorrent
