/*
 * Matches received datagrams to waiting tracker exchanges through one table of client and
 * transaction id. Sending registers a row, and a matching reply uses it up, so a repeated datagram
 * finds none and is reported as not handled.
 */
#include "core/services/tracker_client_udp_manage.h"

#include "core/common/byte_values.h"
#include "core/network/udp_pool.h"

#include <algorithm>

namespace Core_TrackerClient {

void TrackerClientUDPManage::register_transaction(TrackerUDPExchange* client, std::uint32_t transaction_id) {
    unregister_client(client);
    transactions_.push_back({client, transaction_id});
}

void TrackerClientUDPManage::unregister_client(TrackerUDPExchange* client) {
    std::erase_if(transactions_, [client](const transaction_t& row) { return row.client == client; });
}

void TrackerClientUDPManage::send(Core_Socket::udp_package_ptr package) { Core_Wire::wire_udp_send(std::move(package)); }

bool TrackerClientUDPManage::on_udp_tracker_datagram(const Core_Socket::udp_package_ptr& package) {
    if (!package || package->payload.size() < 8) return false;
    const std::uint32_t transaction_id = Core_Common::read_be32(reinterpret_cast<const std::uint8_t*>(package->payload.data()) + 4);
    const auto it = std::find_if(transactions_.begin(), transactions_.end(), [&](const transaction_t& row) {
        return row.transaction_id == transaction_id && row.client->is_from_tracker(*package);
    });
    if (it == transactions_.end()) return false;
    TrackerUDPExchange* client = it->client;
    // The row goes before the client is called, because a connect reply makes the client register
    // its announce: that changes the vector, and erasing afterwards would use an invalid iterator.
    transactions_.erase(it);
    client->on_tracker_datagram(*package);
    return true;
}

}  // namespace Core_TrackerClient
