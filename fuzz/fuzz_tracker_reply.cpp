// Tracker replies on a real task's real tiers: the task has loaded a torrent
// with an HTTP and a UDP tier, and the reply goes through the tier's own
// reader into the task's peer pool. The first input byte picks the HTTP
// announce reply (bencode, even) or a UDP datagram (odd) for the rest; a
// datagram is given the transaction id the tier waits for, as a tracker
// answering the tier's own request would.
#include "core/common/byte_values.h"
#include "core/services/task_tracker.h"
#include "core/services/tracker.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_http.h"
#include "core/services/tracker_client_list.h"
#include "core/services/tracker_client_udp.h"
#include "fuzz/bittorrent_host.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto owner = qv_fuzz::BitTorrentHost::get().make_sample_task();
    auto* tracker = dynamic_cast<Core_BitTorrent::TaskTracker*>(qv_fuzz::BitTorrentHost::engine_of(*owner).tracker());
    if (tracker == nullptr) std::abort();
    // The sample torrent's tiers: one HTTP announce and one UDP announce.
    Core_TrackerClient::TrackerClient* http_found = nullptr;
    Core_TrackerClient::TrackerClient* udp_found = nullptr;
    for (Core_TrackerClient::TrackerClient* tier : tracker->tracker().tracker_list()->tiers()) {
        if (tier->entries.empty()) continue;
        if (tier->entries.front().url.rfind("http://127.0.0.1", 0) == 0) http_found = tier;
        if (tier->entries.front().url.rfind("udp://127.0.0.1", 0) == 0) udp_found = tier;
    }
    if (http_found == nullptr || udp_found == nullptr) std::abort();
    Core_TrackerClient::TrackerClient& http_tier = *http_found;
    Core_TrackerClient::TrackerClient& udp_tier = *udp_found;
    http_tier.event = Core_TrackerClient::tracker_event_started;
    udp_tier.event = Core_TrackerClient::tracker_event_started;

    if ((data[0] & 1) == 0) {
        Core_TrackerClient::parse_announce_reply(http_tier, reinterpret_cast<const char*>(data) + 1, size - 1);
    } else {
        Core_TrackerClient::TrackerClientUDP client(&udp_tier);
        client.transaction_id = 0x5EED1234;
        client.connection_id = 0x0102030405060708ull;
        Core_Socket::udp_package_t package;
        package.address = 0x0100007F;
        package.port = 6969;
        package.payload.assign(data + 1, data + size);
        if (package.payload.size() >= 8) Core_Common::write_be32(reinterpret_cast<std::uint8_t*>(package.payload.data()) + 4, client.transaction_id);
        // A connect reply would send the announce at once; its reading is
        // the first 16 bytes, the announce reply is what carries peers.
        if (package.payload.size() < 4 || Core_Common::read_be32(reinterpret_cast<const std::uint8_t*>(package.payload.data())) != 0)
            Core_TrackerClient::udp_tracker_receive(client, package);
    }
    owner.reset();
    qv_fuzz::BitTorrentHost::pump();
    return 0;
}
