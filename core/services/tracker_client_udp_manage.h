#pragma once
// The process-wide table of UDP tracker exchanges: every tier's UDP client
// registers the transaction id of the datagram it sent, and a received
// datagram goes to the client whose transaction it answers. Created and
// deleted with the tracker client module; GUI thread only.
#include "core/common/singleton.h"
#include "core/network/udp_package.h"

#include <cstdint>
#include <vector>

namespace Core_TrackerClient {

// One side of a UDP tracker exchange, as the table routes replies to it
// (TrackerClientUDP).
class TrackerUDPExchange {
public:
    // True when the datagram came from where the last request went.
    virtual bool is_from_tracker(const Core_Socket::udp_package_t& package) const = 0;
    // A datagram that answers this side's registered transaction.
    virtual void on_tracker_datagram(const Core_Socket::udp_package_t& package) = 0;

protected:
    TrackerUDPExchange() = default;
    ~TrackerUDPExchange() = default;
    TrackerUDPExchange(const TrackerUDPExchange&) = delete;
    TrackerUDPExchange& operator=(const TrackerUDPExchange&) = delete;
};

class TrackerClientUDPManage : public Core_Common::Singleton<TrackerClientUDPManage> {
public:
    struct transaction_t {
        TrackerUDPExchange* client = nullptr;
        std::uint32_t transaction_id = 0;
    };

    // A client waits for one reply at a time: its row is replaced, so the
    // retries of a tier that never gives up do not pile up rows.
    void register_transaction(TrackerUDPExchange* client, std::uint32_t transaction_id);
    void unregister_client(TrackerUDPExchange* client);
    // Queues the datagram for the UDP send thread.
    void send(Core_Socket::udp_package_ptr package);

    // True when the datagram answers a registered transaction and came from
    // where that client sent its request; the row is then erased and the
    // client handles the reply. Anything else is left for the other users of
    // the UDP socket.
    bool on_udp_tracker_datagram(const Core_Socket::udp_package_ptr& package);

    const std::vector<transaction_t>& transactions() const { return transactions_; }

private:
    std::vector<transaction_t> transactions_;  // in the order registered
};

}  // namespace Core_TrackerClient
