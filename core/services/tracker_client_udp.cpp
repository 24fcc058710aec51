/*
 * Runs a tier's UDP tracker exchange as a loop through udp_tracker_send: without a usable
 * connection id it sends a connect, and an accepted connect reply calls it again, this time to
 * announce. Requests leave through send_request, which enters the transaction id in the shared
 * table; the table brings the matching reply back through on_tracker_datagram. The client's
 * connection id, transaction id and reply timer carry the state between these steps. A reply that
 * is ignored or refused leaves the timer running, so the tier learns of the failure from the
 * time-out.
 */
#include "core/services/tracker_client_udp.h"

#include "core/common/byte_values.h"
#include "core/common/display_format.h"
#include "core/common/interface_client_status.h"
#include "core/common/ip_address.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/common/vector_buffer.h"
#include "core/services/tracker_announce_owner.h"
#include "core/services/tracker_client_udp_manage.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_reply.h"
#include "core/services/tracker_settings.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace Core_TrackerClient {

namespace {

using Core_Common::bytes_of;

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
    // The row goes in before the datagram is queued, so a reply has something to match. Without a
    // table the function has already returned: nothing is sent and last_send keeps its value, yet
    // udp_tracker_send still arms the reply timer.
    manage->register_transaction(&client, client.transaction_id);
    auto package = boost::make_shared<Core_Socket::udp_package_t>();
    package->host = client.host;
    package->port = client.port;
    Core_Common::buffer_assign_string(package->payload, payload);
    manage->send(std::move(package));
    client.last_send.reset();
}

}  // namespace

// The reply timer is bound to the tier and the table keeps a plain pointer to this client, so both
// must let go before the object does.
TrackerClientUDP::~TrackerClientUDP() { udp_tracker_cancel(*this); }

bool TrackerClientUDP::is_from_tracker(const Core_Socket::udp_package_t& package) const {
    if (package.port != port) return false;
    const std::uint32_t dotted = Core_Common::ip_from_string(host);
    // A result of 0 is taken as a host given by name; the port alone then decides, because no
    // address is at hand to compare.
    return dotted == 0 || package.address == dotted;
}

void TrackerClientUDP::on_tracker_datagram(const Core_Socket::udp_package_t& package) {
    udp_tracker_receive(*this, package);
}

// Clearing the transaction id as well makes a late reply with the old id fail the check in
// udp_tracker_receive, as the table row may still exist.
void TrackerClientUDP::forget_connection() {
    connection_id = 0;
    transaction_id = 0;
}

void udp_tracker_send(TrackerClientUDP& client) {
    TrackerAnnounceOwner& tier = *client.owner;
    const std::string front_url = tier.announce_url();
    if (front_url.empty()) return;
    Core_Common::UrlValue url;
    Core_Common::parse_url(front_url, url);
    client.host = url.host;
    client.port = url.port;
    // An id aged 59999 ms is still used; at 60000 ms it is dropped, which leads into the connect
    // branch below.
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
                                         boost::bind(&TrackerAnnounceOwner::on_udp_timeout, &tier));
}

void udp_tracker_cancel(TrackerClientUDP& client) {
    client.reply_timer.cancel();
    if (TrackerClientUDPManage* manage = TrackerClientUDPManage::instance()) manage->unregister_client(&client);
}

void udp_tracker_connect(TrackerClientUDP& client) {
    ensure_transaction_id(client);
    std::string request = Core_Common::be64_string(TrackerClientUDP::protocol_id);
    request += Core_Common::be32_string(udp_action_connect);
    request += Core_Common::be32_string(client.transaction_id);
    send_request(client, request);
}

void udp_tracker_announce(TrackerClientUDP& client) {
    TrackerAnnounceOwner& tier = *client.owner;
    announce_params_t params;
    tier.get_announce_params(params);
    // An id left from an unanswered announce is reused, so a late reply to the earlier datagram
    // still matches; after a connect reply it is 0 and a new one is drawn.
    ensure_transaction_id(client);

    // The local address is often a private one that nobody outside can
    // reach; only the system's own tracker is told it.
    const bool own_tracker = tier.announce_url() == tracker_fixed_urls().own_udp;
    const TrackerSettings* settings = TrackerSettings::instance();

    // The fields add up to 8+4+4+20+20+8+8+8+4+4+4+4+2+2 = 100 bytes, which is
    // announce_request_size; the tracker reads them by position, so order and widths must stay.
    std::string request = Core_Common::be64_string(client.connection_id);
    request += Core_Common::be32_string(udp_action_announce);
    request += Core_Common::be32_string(client.transaction_id);
    request += bytes_of(params.info_hash, 20);
    request += bytes_of(params.peer_id, 20);  // never the alternate id over UDP
    request += Core_Common::be64_string(params.downloaded);
    request += Core_Common::be64_string(params.left);
    request += Core_Common::be64_string(params.uploaded);
    request += Core_Common::be32_string(static_cast<std::uint32_t>(tier.announce_event()));
    const std::uint32_t local_ip = own_tracker ? params.local_ip : 0;
    // Copied as it lies in memory, unlike the integers around it, which are turned big-endian.
    request += bytes_of(&local_ip, 4);
    request += Core_Common::be32_string(settings != nullptr ? settings->announce_key : 0);
    request += Core_Common::be32_string(params.numwant);
    request += Core_Common::be16_string(params.tcp_port);
    request += Core_Common::be16_string(0);
    send_request(client, request);
}

void udp_tracker_receive(TrackerClientUDP& client, const Core_Socket::udp_package_t& package) {
    TrackerAnnounceOwner& tier = *client.owner;
    const std::optional<udp_tracker_reply_t> reply = read_udp_tracker_reply(
        reinterpret_cast<const std::uint8_t*>(package.payload.data()), package.payload.size());
    if (!reply) {
        tier.log_debug(L"UDP tracker got a message with size < 8, ignoring");
        return;
    }
    if (reply->transaction_id != client.transaction_id) {
        tier.log_debug(L"incorrect transaction_id, ignoring");
        return;
    }
    switch (reply->action) {
        case udp_action_error:
            tier.log_debug(Core_Common::multibyte_to_wide(reply->error_text, 0));
            // The tracker refused this exchange, most often for a connection
            // id it no longer knows: the retry after the time-out connects
            // anew instead of repeating the refused request.
            client.forget_connection();
            return;
        case udp_action_connect:
            udp_tracker_on_connect(client, *reply);  // re-arms the timer for the announce
            return;
        case udp_action_announce:
            if (tier.on_udp_announce_reply(*reply)) client.reply_timer.cancel();
            return;
        default:
            return;
    }
}

bool udp_tracker_on_connect(TrackerClientUDP& client, const udp_tracker_reply_t& reply) {
    TrackerAnnounceOwner& tier = *client.owner;
    if (reply.fill == udp_reply_too_short) {
        tier.log_debug(L"UDP tracker got a message with size < 16, ignoring");
        return false;
    }
    // The connect is finished, so the announce draws a fresh id and a repeated connect reply is
    // not taken for its answer. The connection id and its start time must be set before
    // udp_tracker_send runs, since it chooses between announce and connect by them.
    client.transaction_id = 0;
    client.connection_id = reply.connection_id;
    client.connected_at.reset();
    if (reply.external_ip) Core_Common::InterfaceClientStatus::set_ip_from_tracker(*reply.external_ip);
    tier.log_debug(L"UDP Tracker connect return, session_id = " + std::to_wstring(client.connection_id));
    udp_tracker_send(client);
    return true;
}

}  // namespace Core_TrackerClient
