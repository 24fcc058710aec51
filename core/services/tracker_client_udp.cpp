#include "core/services/tracker_client_udp.h"

#include "core/common/byte_values.h"
#include "core/common/display_format.h"
#include "core/common/interface_client_status.h"
#include "core/common/ip_address.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/common/vector_buffer.h"
#include "core/services/interface_tracker_client_callback.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"
#include "core/services/tracker_client_udp_manage.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_settings.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Core_TrackerClient {

namespace {

std::string bytes_of(const std::uint8_t* data, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(data), n);
}

std::wstring host_and_port(const TrackerClientUDP& client) {
    return Core_Common::utf8_to_wide(client.host) + L":" + std::to_wstring(client.port);
}

// Draws a transaction id when the client has none; 0 stays reserved for
// "none".
void ensure_transaction_id(TrackerClientUDP& client) {
    while (client.transaction_id == 0) client.transaction_id = Core_Common::random_uint32();
}

void send_request(TrackerClientUDP& client, const std::string& payload) {
    TrackerClientUDPManage* manage = TrackerClientUDPManage::instance();
    if (manage == nullptr) return;
    manage->register_transaction(&client, client.transaction_id);
    auto package = boost::make_shared<Core_Socket::udp_package_t>();
    package->host = client.host;
    package->port = client.port;
    Core_Common::buffer_assign_string(package->payload, payload);
    manage->send(std::move(package));
    client.last_send.reset();
}

}  // namespace

TrackerClientUDP::~TrackerClientUDP() { udp_tracker_cancel(*this); }

bool TrackerClientUDP::is_from_tracker(const Core_Socket::udp_package_t& package) const {
    if (package.port != port) return false;
    const std::uint32_t dotted = Core_Common::ip_from_string(host);
    return dotted == 0 || package.address == dotted;
}

void TrackerClientUDP::forget_connection() {
    connection_id = 0;
    transaction_id = 0;
}

void udp_tracker_send(TrackerClientUDP& client) {
    TrackerClient& tier = *client.owner;
    if (tier.entries.empty()) return;
    Core_Common::UrlValue url;
    Core_Common::parse_url(tier.entries.front().url, url);
    client.host = url.host;
    client.port = url.port;
    if (client.connection_id != 0 && client.connected_at.elapsed_milliseconds() >= TrackerClientUDP::connection_id_lifetime_ms)
        client.forget_connection();
    if (client.connection_id != 0) {
        tier.log_debug(L"UDP Tracker announce: " + host_and_port(client));
        udp_tracker_announce(client);
    } else {
        tier.log_debug(L"UDP Tracker connect: " + host_and_port(client));
        udp_tracker_connect(client);
    }
    client.reply_timer.set_timer_seconds(TrackerClientUDP::reply_timeout_seconds, false, "TrackerClientUDP",
                                         boost::bind(&TrackerClient::on_udp_timeout, &tier));
}

void udp_tracker_cancel(TrackerClientUDP& client) {
    client.reply_timer.cancel();
    if (TrackerClientUDPManage* manage = TrackerClientUDPManage::instance()) manage->unregister_client(&client);
}

void udp_tracker_connect(TrackerClientUDP& client) {
    ensure_transaction_id(client);
    std::string request = Core_Common::be64_string(TrackerClientUDP::protocol_id);
    request += Core_Common::be32_string(TrackerClientUDP::action_connect);
    request += Core_Common::be32_string(client.transaction_id);
    send_request(client, request);
}

void udp_tracker_announce(TrackerClientUDP& client) {
    TrackerClient& tier = *client.owner;
    announce_params_t params;
    std::memset(params.info_hash, 0, sizeof params.info_hash);
    std::memset(params.peer_id, 0, sizeof params.peer_id);
    std::memset(params.alternate_peer_id, 0, sizeof params.alternate_peer_id);
    params.local_ip = 0;
    if (InterfaceTrackerClientCallback* cb = tier.callback()) cb->get_announce_params(params);
    ensure_transaction_id(client);

    // The local address is often a private one that nobody outside can
    // reach; only the system's own tracker is told it.
    const bool own_tracker = !tier.entries.empty() && tier.entries.front().url == tracker_fixed_urls().own_udp;
    const TrackerSettings* settings = TrackerSettings::instance();

    std::string request = Core_Common::be64_string(client.connection_id);
    request += Core_Common::be32_string(TrackerClientUDP::action_announce);
    request += Core_Common::be32_string(client.transaction_id);
    request += bytes_of(params.info_hash, 20);
    request += bytes_of(params.peer_id, 20);  // never the alternate id over UDP
    request += Core_Common::be64_string(params.downloaded);
    request += Core_Common::be64_string(params.left);
    request += Core_Common::be64_string(params.uploaded);
    request += Core_Common::be32_string(static_cast<std::uint32_t>(tier.event));
    const std::uint32_t local_ip = own_tracker ? params.local_ip : 0;
    request += bytes_of(reinterpret_cast<const std::uint8_t*>(&local_ip), 4);
    request += Core_Common::be32_string(settings != nullptr ? settings->announce_key : 0);
    request += Core_Common::be32_string(params.numwant);
    request += Core_Common::be16_string(params.tcp_port);
    request += Core_Common::be16_string(0);
    send_request(client, request);
}

void udp_tracker_receive(TrackerClientUDP& client, const Core_Socket::udp_package_t& package) {
    TrackerClient& tier = *client.owner;
    const auto* data = reinterpret_cast<const std::uint8_t*>(package.payload.data());
    const std::size_t size = package.payload.size();
    if (size < 8) {
        tier.log_debug(L"UDP tracker got a message with size < 8, ignoring");
        return;
    }
    if (Core_Common::read_be32(data + 4) != client.transaction_id) {
        tier.log_debug(L"incorrect transaction_id, ignoring");
        return;
    }
    switch (Core_Common::read_be32(data)) {
        case TrackerClientUDP::action_error:
            tier.log_debug(Core_Common::multibyte_to_wide(bytes_of(data + 8, size - 8), 0));
            // The tracker refused this exchange, most often for a connection
            // id it no longer knows: the retry after the time-out connects
            // anew instead of repeating the refused request.
            client.forget_connection();
            return;
        case TrackerClientUDP::action_connect:
            udp_tracker_on_connect(client, data, size);  // re-arms the timer for the announce
            return;
        case TrackerClientUDP::action_announce:
            if (udp_tracker_on_announce(client, data, size)) client.reply_timer.cancel();
            return;
        default:
            return;
    }
}

bool udp_tracker_on_connect(TrackerClientUDP& client, const std::uint8_t* data, std::size_t size) {
    TrackerClient& tier = *client.owner;
    if (size < 16) {
        tier.log_debug(L"UDP tracker got a message with size < 16, ignoring");
        return false;
    }
    client.transaction_id = 0;
    client.connection_id = Core_Common::read_be64(data + 8);
    client.connected_at.reset();
    if (size >= 22) {
        std::uint32_t external = 0;
        std::memcpy(&external, data + 16, 4);
        Core_Common::InterfaceClientStatus::set_ip_from_tracker(external);
    }
    tier.log_debug(L"UDP Tracker connect return, session_id = " + std::to_wstring(client.connection_id));
    udp_tracker_send(client);
    return true;
}

bool udp_tracker_on_announce(TrackerClientUDP& client, const std::uint8_t* data, std::size_t size) {
    TrackerClient& tier = *client.owner;
    if (tier.entries.empty()) return true;
    if (tier.event == tracker_event_stopped) {
        tier.on_stop_confirmed();
        return true;
    }
    if (size < 12) {
        tier.log_debug(L"UDP tracker got a message with size < 12, ignoring");
        return false;
    }
    if (size < 20) {
        // No counts and no peers: counted as a failure, so the tier is
        // retried along its delays instead of falling silent.
        tier.on_failure(L"UDP tracker: invalid tracker response");
        return true;
    }
    const std::uint32_t interval_value = Core_Common::read_be32(data + 8);
    const std::uint32_t leechers = Core_Common::read_be32(data + 12);
    const std::uint32_t seeders = Core_Common::read_be32(data + 16);
    tier.entries.front().leechers = static_cast<int>(leechers);
    tier.entries.front().seeders = static_cast<int>(seeders);

    // Whole 6-byte records; bytes that make no whole record are ignored.
    std::vector<tracker_peer_t> peers;
    for (std::size_t at = 20; at + 6 <= size && peers.size() < tracker_reply_peers_max; at += 6) {
        tracker_peer_t peer;
        std::memcpy(&peer.ip, data + at, 4);
        peer.port = static_cast<std::uint16_t>((data[at + 4] << 8) | data[at + 5]);
        peers.push_back(peer);
    }
    const std::string front_url = tier.entries.front().url;
    if (TrackerClientList* list = tier.owner()) list->deliver_peers(peers, front_url);
    if (tier.entries.empty()) return true;

    tier.on_good_reply();
    const std::wstring count = std::to_wstring(peers.size());
    tier.set_status(L"Tracker returned " + count + L" peers");
    tier.log_normal(L"Tracker returned " + count + L" peers");
    tier.log_normal(L"Tracker returned info: interval = " + Core_Common::format_hms(interval_value) +
                    L", leechers = " + std::to_wstring(leechers) + L", seeders = " + std::to_wstring(seeders));

    unsigned next = interval_value;
    if (next < 20) {
        next = 600;
        if (InterfaceTrackerClientCallback* cb = tier.callback()) cb->adjust_announce_interval(next);
    }
    tier.schedule_announce(std::clamp(next, 20u, 3600u));
    return true;
}

}  // namespace Core_TrackerClient
