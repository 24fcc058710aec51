#pragma once
// A task's addresses not yet tried (the new candidates), each with the
// origin that handed it in (one tracker, one peer's exchange messages).
// Trackers and peers may name any number of addresses, most of which may
// never answer: each origin's share is bounded, a full list makes room by
// dropping a record of the origin that holds most of it, and the dialling
// order takes the origins in turn, so a working address from a small
// origin is neither refused nor left behind a huge answer. Owned by the
// task's peer pool (PeerPoolBase); GUI thread only.
#include "core/bittorrent/base/peer_addr.h"
#include "core/bittorrent/base/peer_candidate.h"
#include "core/bittorrent/peer/peer_address_list.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace Core_BitTorrent {

struct new_peer_t {
    peer_addr_t addr;
    peer_origin_t origin = 0;
};

class PeerCandidateList {
public:
    // The most records one origin holds at a time (a third of what the
    // pool keeps: three huge answers fill the list, a fourth origin still
    // gets its turn).
    static constexpr std::size_t share_max = 1000;

    bool contains(std::uint32_t ip, std::uint16_t port) const { return records_.contains(ip, port); }
    PeerAddressList<new_peer_t>::iterator find(std::uint32_t ip, std::uint16_t port) {
        return records_.find(ip, port);
    }
    // Whether that origin holds its whole share.
    bool share_full(peer_origin_t origin) const { return share_of(origin) >= share_max; }
    std::size_t share_of(peer_origin_t origin) const;

    void push_back(const new_peer_t& record);
    PeerAddressList<new_peer_t>::iterator erase(PeerAddressList<new_peer_t>::iterator it);
    template <class Predicate>
    void erase_if(Predicate predicate) {
        records_.erase_if([&](const new_peer_t& r) {
            if (!predicate(r)) return false;
            forget_origin(r.origin);
            return true;
        });
    }
    void clear();
    // Room for one record of `arriving`: the newest record of the origin
    // that holds most goes, when that origin holds at least two more than
    // `arriving` (so that two origins never take turns evicting each
    // other). False when no record went.
    bool evict_for(peer_origin_t arriving);

    // The records' indices grouped by origin, for a dialling order that
    // takes the origins in turn: the groups in a random order, each
    // starting at a random record.
    std::vector<std::vector<std::size_t>> origin_groups() const;

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    std::size_t origin_count() const { return per_origin_.size(); }
    const new_peer_t& operator[](std::size_t i) const { return records_[i]; }
    new_peer_t& operator[](std::size_t i) { return records_[i]; }
    PeerAddressList<new_peer_t>::iterator begin() { return records_.begin(); }
    PeerAddressList<new_peer_t>::iterator end() { return records_.end(); }
    const std::vector<new_peer_t>& records() const { return records_.records(); }
    std::uint64_t records_compared() const { return records_.records_compared(); }

private:
    void forget_origin(peer_origin_t origin);
    PeerAddressList<new_peer_t> records_;
    std::unordered_map<peer_origin_t, std::uint32_t> per_origin_;  // origin -> records of it
};

}  // namespace Core_BitTorrent
