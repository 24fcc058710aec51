/*
 * Keeps the untried addresses and a tally per origin side by side, so an origin's share is a
 * lookup and needs no scan. push_back, erase, erase_if and clear change both together, and a tally
 * that falls to zero is removed, so origin_count counts only origins that still hold records.
 */
#include "core/bittorrent/peer/peer_candidate_list.h"

#include "core/common/random_source.h"

#include <algorithm>

namespace Core_BitTorrent {

std::size_t PeerCandidateList::share_of(peer_origin_t origin) const {
    const auto it = per_origin_.find(origin);
    return it == per_origin_.end() ? 0 : it->second;
}

void PeerCandidateList::push_back(const new_peer_t& record) {
    records_.push_back(record);
    ++per_origin_[record.origin];
}

PeerAddressList<new_peer_t>::iterator PeerCandidateList::erase(PeerAddressList<new_peer_t>::iterator it) {
    // The origin is read before the erase, which invalidates the record `it` points to.
    forget_origin(it->origin);
    return records_.erase(it);
}

void PeerCandidateList::clear() {
    records_.clear();
    per_origin_.clear();
}

void PeerCandidateList::forget_origin(peer_origin_t origin) {
    const auto it = per_origin_.find(origin);
    if (it != per_origin_.end() && --it->second == 0) per_origin_.erase(it);
}

bool PeerCandidateList::evict_for(peer_origin_t arriving) {
    const auto largest = std::max_element(per_origin_.begin(), per_origin_.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    // An empty list has no largest origin. With 5 records against 3, one goes and the arrival
    // makes it 4 and 4; with 5 against 4 nothing goes.
    if (largest == per_origin_.end() || largest->second < share_of(arriving) + 2) return false;
    const peer_origin_t origin = largest->first;
    for (auto it = records_.end(); it != records_.begin();) {
        --it;
        if (it->origin != origin) continue;
        erase(it);
        return true;
    }
    return false;
}

std::vector<std::vector<std::size_t>> PeerCandidateList::origin_groups() const {
    std::unordered_map<peer_origin_t, std::size_t> group_of;
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        const auto [it, added] = group_of.try_emplace(records_[i].origin, groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(i);
    }
    // A group is created only when a record joins it, so random_below is not handed a size of
    // zero.
    for (std::vector<std::size_t>& group : groups)
        std::rotate(group.begin(), group.begin() + Core_Common::random_below(static_cast<unsigned>(group.size())),
                    group.end());
    std::shuffle(groups.begin(), groups.end(), Core_Common::thread_rand_engine_t{});
    return groups;
}

}  // namespace Core_BitTorrent
