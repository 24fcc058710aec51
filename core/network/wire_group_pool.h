#pragma once
// Bandwidth groups: sets of links that share a receive and a send limit (a
// BitTorrent task's peers form one group). A link belongs to at most two
// groups; its quota is the smaller of what they leave.
#include "core/common/pool_allocate_fast.h"
#include "core/common/singleton.h"
#include "core/network/wire_limiter.h"
#include "core/network/wire_records.h"

#include <boost/noncopyable.hpp>

#include <cstdint>
#include <mutex>
#include <vector>

namespace Core_Wire {

class WireLinkLayer;

struct wire_group_t : Core_Common::pool_allocate_fast<wire_group_t, 32, 4096> {
    explicit wire_group_t(std::uint32_t group_id) : id(group_id) {}

    std::uint32_t id;
    std::vector<WireLinkLayer*> members;
    wire_limiter_t receive;
    wire_limiter_t send;
    // The bytes that really moved: the limiters also carry the packet
    // overhead charged on top of them, which a byte total must not count.
    std::uint64_t bytes_received = 0;
    std::uint64_t bytes_sent = 0;
};

class WireGroupPool : public Core_Common::Singleton<WireGroupPool>, private boost::noncopyable {
public:
    WireGroupPool() = default;
    // Every member link loses its slots of the destroyed groups.
    ~WireGroupPool();

    // These act on the process's pool (nothing while there is none) and run
    // on the core's thread.
    // A group with that id and no limits, appended; ids are not checked for
    // duplicates.
    static void add_group(std::uint32_t group_id);
    // The first group with that id: every member link loses its slot, and the
    // group is destroyed.
    static void remove_group(std::uint32_t group_id);
    // limits[0] send, limits[1] receive, bytes per second; nothing for an
    // unknown id.
    static void set_group_limits(std::uint32_t group_id, const std::uint32_t limits[2]);
    // Receive rate: the larger of the group's receive average and recent
    // average; send rate: its send average; both totals. Zero for an unknown
    // id.
    static void get_group_stat(std::uint32_t group_id, wire_stat_t& out);

    // The link joins the group (once; a second join of a group it is in
    // changes nothing). The group goes into its first empty slot, or replaces
    // the second one, which the link then leaves; an unknown id stores none.
    void join(WireLinkLayer* link, std::uint32_t group_id);
    // The link leaves both its groups (member lists and slots).
    void leave_all(WireLinkLayer* link);

    // Socket thread: quota left by the link's groups (unlimited in none), and
    // charges to them.
    std::uint32_t receive_quota(WireLinkLayer* link);
    std::uint32_t send_quota(WireLinkLayer* link);
    // `charge` goes to the limiters, `bytes` to the byte totals.
    void charge_receive(WireLinkLayer* link, std::uint32_t charge, std::uint32_t bytes);
    void charge_send(WireLinkLayer* link, std::uint32_t charge, std::uint32_t bytes);

    std::size_t size();

private:
    wire_group_t* find(std::uint32_t group_id);
    static void leave(WireLinkLayer* link, wire_group_t* group);
    template <class Limiter>
    std::uint32_t quota(WireLinkLayer* link, Limiter limiter);

    std::mutex lock_;
    std::vector<wire_group_t*> groups_;
};

}  // namespace Core_Wire
