/*
 * Keeps the bandwidth groups and the two-way ties between groups and links: a group lists its
 * member links, and a link holds up to two group pointers in its slots. The pool's lock guards
 * both directions, and whichever side goes away first must be cut out of the other under it.
 * Quotas and charges follow the link's slots directly, while the calls that take an id search the
 * list for the first match.
 */
#include "core/network/wire_group_pool.h"

#include "core/network/wire_link_layer.h"

#include <algorithm>

namespace Core_Wire {

// Links may outlive the pool, so their slots are emptied before the groups they point to are
// deleted.
WireGroupPool::~WireGroupPool() {
    std::lock_guard<std::mutex> guard(lock_);
    for (wire_group_t* group : groups_) {
        for (WireLinkLayer* link : group->members)
            for (wire_group_t*& slot : link->group_slots_)
                if (slot == group) slot = nullptr;
        delete group;
    }
    groups_.clear();
}

void WireGroupPool::add_group(std::uint32_t group_id) {
    WireGroupPool* pool = instance();
    if (!pool) return;
    wire_group_t* group = new wire_group_t(group_id);
    std::lock_guard<std::mutex> guard(pool->lock_);
    // Appending keeps an older group with the same id in front: lookups keep finding that one
    // until it is removed.
    pool->groups_.push_back(group);
}

void WireGroupPool::remove_group(std::uint32_t group_id) {
    WireGroupPool* pool = instance();
    if (!pool) return;
    wire_group_t* group = nullptr;
    {
        std::lock_guard<std::mutex> guard(pool->lock_);
        const auto it = std::find_if(pool->groups_.begin(), pool->groups_.end(),
                                     [group_id](const wire_group_t* g) { return g->id == group_id; });
        if (it == pool->groups_.end()) return;
        group = *it;
        pool->groups_.erase(it);
        // Once the slots are cleared under the lock, no quota or charge call can reach the group,
        // which is why it can be deleted after the lock is released. A member's other slot, if it
        // points to a different group, stays as it is.
        for (WireLinkLayer* link : group->members)
            for (wire_group_t*& slot : link->group_slots_)
                if (slot == group) slot = nullptr;
    }
    delete group;
}

void WireGroupPool::set_group_limits(std::uint32_t group_id, const std::uint32_t limits[2]) {
    WireGroupPool* pool = instance();
    if (!pool) return;
    std::lock_guard<std::mutex> guard(pool->lock_);
    if (wire_group_t* group = pool->find(group_id)) {
        group->send.set_limit(limits[0]);
        group->receive.set_limit(limits[1]);
    }
}

void WireGroupPool::get_group_stat(std::uint32_t group_id, wire_stat_t& out) {
    out = wire_stat_t{};
    WireGroupPool* pool = instance();
    if (!pool) return;
    std::lock_guard<std::mutex> guard(pool->lock_);
    wire_group_t* group = pool->find(group_id);
    if (!group) return;
    out.receive_rate = std::max(group->receive.average(), group->receive.average_recent());
    out.send_rate = group->send.average();
    out.bytes_received = group->bytes_received;
    out.bytes_sent = group->bytes_sent;
}

// With groups A and B in the slots, joining C leaves A and C, and B loses the link as a member. An
// unknown id finds null: it still pushes out B when both slots are taken, and otherwise changes
// nothing.
void WireGroupPool::join(WireLinkLayer* link, std::uint32_t group_id) {
    std::lock_guard<std::mutex> guard(lock_);
    wire_group_t* group = find(group_id);
    wire_group_t** slots = link->group_slots_;
    // In both slots the group would be charged twice for every byte.
    if (group && (slots[0] == group || slots[1] == group)) return;
    if (group) group->members.push_back(link);
    if (!slots[0]) {
        slots[0] = group;
    } else if (!slots[1]) {
        slots[1] = group;
    } else {
        // The replaced group must not keep the link as a member: it would
        // reach the link after the link is gone.
        leave(link, slots[1]);
        slots[1] = group;
    }
}

// Must run before the link is destroyed, because the member lists hold plain pointers to it that
// removing a group follows.
void WireGroupPool::leave_all(WireLinkLayer* link) {
    std::lock_guard<std::mutex> guard(lock_);
    for (wire_group_t*& slot : link->group_slots_) {
        if (slot) leave(link, slot);
        slot = nullptr;
    }
}

// Undoes only the group's side; the caller holds the lock and resets or overwrites the slot
// itself.
void WireGroupPool::leave(WireLinkLayer* link, wire_group_t* group) {
    auto& members = group->members;
    members.erase(std::remove(members.begin(), members.end(), link), members.end());
}

// `limiter` picks the group's send or receive limiter, so both directions share this loop. Groups
// with 5000 and 3000 left give 3000; a link without groups keeps the unlimited start value.
template <class Limiter>
std::uint32_t WireGroupPool::quota(WireLinkLayer* link, Limiter limiter) {
    std::lock_guard<std::mutex> guard(lock_);
    std::uint32_t result = wire_limiter_t::unlimited;
    for (wire_group_t* slot : link->group_slots_)
        if (slot) result = std::min(result, limiter(*slot).quota_left());
    return result;
}

std::uint32_t WireGroupPool::receive_quota(WireLinkLayer* link) {
    return quota(link, [](wire_group_t& g) -> wire_limiter_t& { return g.receive; });
}

std::uint32_t WireGroupPool::send_quota(WireLinkLayer* link) {
    return quota(link, [](wire_group_t& g) -> wire_limiter_t& { return g.send; });
}

// Each of the link's groups is charged the full amount, not a share, since the same bytes count
// against both limits.
void WireGroupPool::charge_receive(WireLinkLayer* link, std::uint32_t charge, std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    for (wire_group_t* slot : link->group_slots_) {
        if (!slot) continue;
        slot->receive.add(charge);
        slot->bytes_received += bytes;
    }
}

void WireGroupPool::charge_send(WireLinkLayer* link, std::uint32_t charge, std::uint32_t bytes) {
    std::lock_guard<std::mutex> guard(lock_);
    for (wire_group_t* slot : link->group_slots_) {
        if (!slot) continue;
        slot->send.add(charge);
        slot->bytes_sent += bytes;
    }
}

std::size_t WireGroupPool::size() {
    std::lock_guard<std::mutex> guard(lock_);
    return groups_.size();
}

// Takes no lock, as its callers already hold the non-recursive mutex. The pointer is good only
// while they keep it, because remove_group may delete the group afterwards.
wire_group_t* WireGroupPool::find(std::uint32_t group_id) {
    const auto it = std::find_if(groups_.begin(), groups_.end(),
                                 [group_id](const wire_group_t* g) { return g->id == group_id; });
    return it == groups_.end() ? nullptr : *it;
}

}  // namespace Core_Wire
