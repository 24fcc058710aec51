#pragma once
// The UDP side of a tracker tier: the connect and announce exchange of the
// published UDP tracker protocol (all integers big-endian), a 20-second
// reply timer whose expiry is the tier's failure, and the replies the tier
// accepts. GUI thread only.
#include "core/common/pool_allocate_fast.h"
#include "core/common/timer_queue.h"
#include "core/common/timestamp.h"
#include "core/network/udp_package.h"
#include "core/services/tracker_client_udp_manage.h"

#include <cstdint>
#include <string>

namespace Core_TrackerClient {

class TrackerAnnounceOwner;
struct udp_tracker_reply_t;

class TrackerClientUDP final : public TrackerUDPExchange,
                               public Core_Common::pool_allocate_fast<TrackerClientUDP, 32, 4096> {
public:
    static constexpr std::uint64_t protocol_id = 0x41727101980ull;
    static constexpr std::size_t connect_request_size = 16;
    static constexpr std::size_t announce_request_size = 100;
    static constexpr std::int32_t reply_timeout_seconds = 20;
    // A tracker may refuse a connection id older than about a minute (its
    // secret rotates, or it restarted): an older one is not used again.
    static constexpr std::int64_t connection_id_lifetime_ms = 60000;

    explicit TrackerClientUDP(TrackerAnnounceOwner* owner) : owner(owner) {}
    // Leaves the transaction table and stops the reply timer.
    ~TrackerClientUDP();
    TrackerClientUDP(const TrackerClientUDP&) = delete;
    TrackerClientUDP& operator=(const TrackerClientUDP&) = delete;

    // True when the datagram came from where the last request went: the same
    // port and, when the tracker was named by a dotted address, that address.
    bool is_from_tracker(const Core_Socket::udp_package_t& package) const override;
    // udp_tracker_receive.
    void on_tracker_datagram(const Core_Socket::udp_package_t& package) override;
    // Forgets the connection id and the transaction id, so the next request
    // is a fresh connect.
    void forget_connection();

    TrackerAnnounceOwner* owner;
    std::uint32_t transaction_id = 0;  // 0: none drawn
    std::uint64_t connection_id = 0;   // 0: not connected
    Core_Common::timestamp_manual last_send;
    Core_Common::timestamp_manual connected_at;  // when the connection id arrived
    Core_Common::timer_handle reply_timer;
    // Where the last request went.
    std::string host;
    std::uint16_t port = 0;
};

// Connect, or announce when a connection id is in use; arms the reply timer.
void udp_tracker_send(TrackerClientUDP& client);
// Stops the reply timer and forgets the client's transaction.
void udp_tracker_cancel(TrackerClientUDP& client);
void udp_tracker_connect(TrackerClientUDP& client);
void udp_tracker_announce(TrackerClientUDP& client);
// A datagram routed to the client by its transaction id.
void udp_tracker_receive(TrackerClientUDP& client, const Core_Socket::udp_package_t& package);
// A connect reply of the client's transaction: the connection id is kept
// and the announce sent; true when the reply was accepted. Announce replies
// go to the tier (TrackerAnnounceOwner::on_udp_announce_reply).
bool udp_tracker_on_connect(TrackerClientUDP& client, const udp_tracker_reply_t& reply);

}  // namespace Core_TrackerClient
