#include "core/services/tracker_client_http.h"

#include "core/common/bencode.h"
#include "core/common/byte_values.h"
#include "core/common/digest.h"
#include "core/common/display_format.h"
#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/services/interface_tracker_client_callback.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace Core_TrackerClient {

namespace {

std::string bytes_of(const std::uint8_t* data, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(data), n);
}

std::string hex_of(const std::uint8_t* data, std::size_t n) {
    std::string out;
    Core_Common::hex_encode(out, bytes_of(data, n), false);
    return out;
}

std::wstring hms(std::int64_t seconds) { return Core_Common::format_hms(seconds); }

void count_failure(TrackerClient& tier, const std::wstring& message) { tier.on_failure(message); }

}  // namespace

void build_announce_url(const TrackerClient& tier, const announce_params_t& params, std::string& url,
                        bool udp_port_form) {
    url.clear();
    if (tier.entries.empty()) return;
    const std::string front = tier.entries.front().url;
    const tracker_fixed_urls_t& fixed = tracker_fixed_urls();
    const std::string hex_hash = hex_of(params.info_hash, 20);
    if (front == fixed.p2pcache) {
        url = front + "hash=" + hex_hash;
        return;
    }
    url = front;
    const std::size_t placeholder = url.find("{hash}");
    if (placeholder != std::string::npos) url.replace(placeholder, 6, hex_hash);
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "info_hash=" + Core_Common::url_encode(bytes_of(params.info_hash, 20));

    if (front == fixed.group) {
        char group[3];
        std::snprintf(group, sizeof group, "%02u", static_cast<unsigned>((params.info_hash[0] & 0x1F) + 1));
        Core_Common::replace_all(url, Core_Common::url_encode("{GROUP}"), group);
        std::uint8_t token_input[20];
        std::memcpy(token_input, "KpW", 3);
        std::memcpy(token_input + 3, params.info_hash, 17);
        std::uint8_t token[20];
        Core_Common::sha1_digest(token_input, sizeof token_input, token, false);
        url += "&ca=" + Core_Common::url_encode(bytes_of(token, 20));
        if (params.want_udp) url += "&want_udp=1";
        if (InterfaceTrackerClientCallback* cb = tier.callback())
            cb->debug_log(L"group tracker: " + Core_Common::utf8_to_wide(url));
    }

    const std::uint8_t* normal_peer_id = choose_peer_id(params, front);
    if (udp_port_form) {
        std::uint8_t id[20];
        std::memcpy(id, params.peer_id, 20);
        id[18] ^= 0x38;
        id[19] ^= 0x4E;
        url += "&peer_id=" + Core_Common::url_encode(bytes_of(id, 20));
        url += "&port=" + std::to_string(params.udp_port) + "&port_type=udp";
    } else {
        url += "&peer_id=" + Core_Common::url_encode(bytes_of(normal_peer_id, 20));
        if (params.tcp_port != 0) {
            url += "&port=" + std::to_string(params.tcp_port);
            if (params.local_ip != 0) url += "&natmapped=1&localip=" + Core_Common::ip_to_string(params.local_ip);
        } else {
            url += "&port=6881&hide=1";
        }
        url += params.is_wan ? "&port_type=wan" : "&port_type=lan";
    }
    url += "&uploaded=" + std::to_string(params.uploaded) + "&downloaded=" + std::to_string(params.downloaded) +
           "&left=" + std::to_string(params.left);
    if (params.numwant != 0) url += udp_port_form ? "&numwant=1" : "&numwant=" + std::to_string(params.numwant);
    const TrackerSettings* settings = TrackerSettings::instance();
    url += "&compact=1&no_peer_id=1&key=" + std::to_string(settings != nullptr ? settings->announce_key : 0);
    switch (tier.event) {
        case tracker_event_completed: url += "&event=completed"; break;
        case tracker_event_started: url += "&event=started"; break;
        case tracker_event_stopped: url += "&event=stopped"; break;
        default: break;
    }
    if (!fixed.partner_host.empty() && front.find(fixed.partner_host) != std::string::npos) {
        std::string input = bytes_of(params.info_hash, 20) + "ZephWindGo7Rx" + bytes_of(normal_peer_id, 20);
        std::uint8_t digest[16];
        Core_Common::md5_digest(digest, input.data(), input.size());
        url += "&qm_key=" + Core_Common::url_encode(bytes_of(digest + 3, 10));
    }
}

std::string announce_user_agent(const TrackerClient& tier) {
    const TrackerSettings* settings = TrackerSettings::instance();
    if (settings != nullptr && !settings->options.user_agent.empty()) return settings->options.user_agent;
    const int fails = tier.entries.empty() ? 0 : tier.entries.front().fail_count;
    return fails % 2 == 0
               ? "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322; .NET CLR 2.0.50727)"
               : "BitTorrent/3.4.2";
}

void parse_announce_reply(TrackerClient& tier, const char* body, std::size_t length) {
    if (tier.entries.empty()) return;
    if (tier.event == tracker_event_stopped) {
        tier.on_stop_confirmed();
        return;
    }
    if (length == 0) {
        count_failure(tier, L"Tracker returned zero length response.");
        return;
    }
    Core_Common::bencode_tree_t tree;
    if (!tree.parse(body, length)) {
        std::string message = "Failed to decode tracker response.";
        const bool printable =
            length <= 20 && std::all_of(body, body + length, [](char c) {
                const unsigned char u = static_cast<unsigned char>(c);
                return u >= 0x20 && u <= 0x7E;
            });
        if (printable) message += " (" + std::string(body, length) + ")";
        count_failure(tier, Core_Common::utf8_to_wide(message));
        return;
    }
    std::string reason;
    if (tree.get_string("failure reason", reason)) {
        const std::wstring message = L"Tracker response error: " + Core_Common::multibyte_to_wide(reason, 0);
        tracker_entry_t& front = tier.entries.front();
        if (front.fail_count % 2 == 0) {
            count_failure(tier, message);
            return;
        }
        // A second refusal in a row: the URL is given up. The tier moves on
        // to a usable backup when it has one, and otherwise stays silent
        // until its next event or reset.
        tier.set_status(message);
        tier.log_error(message);
        front.fail_count = TrackerClient::unusable;
        ++front.attempts;
        tier.timer.cancel();
        const bool backup = std::any_of(tier.entries.begin() + 1, tier.entries.end(), [](const tracker_entry_t& e) {
            return e.fail_count < 5 && e.fail_count != TrackerClient::unusable;
        });
        if (backup) tier.on_announce_failure();
        return;
    }

    std::int64_t interval_value = 0;
    std::int64_t min_interval = 0;
    const bool has_interval = tree.get_int64("interval", interval_value);
    const bool has_min = tree.get_int64("min interval", min_interval);
    std::wstring info;
    if (has_interval) {
        info = L"interval = " + hms(interval_value);
    } else {
        tier.log_debug(L"Can't find 'Interval' in tracker Response");
    }
    if (has_min) {
        if (!info.empty()) info += L", ";
        info += L"min interval = " + hms(min_interval);
    }
    if (!info.empty()) tier.log_normal(L"Tracker returned info: " + info);

    tier.on_good_reply();

    const std::string front_url = tier.entries.front().url;
    const bool group = front_url == tracker_fixed_urls().group;
    std::vector<tracker_peer_t> peers;
    std::string compact;
    if (tree.get_string("peers", compact)) {
        for (std::size_t at = 0; at + 6 <= compact.size() && peers.size() < tracker_reply_peers_max; at += 6) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(compact.data() + at);
            tracker_peer_t peer;
            std::memcpy(&peer.ip, p, 4);
            peer.port = static_cast<std::uint16_t>((p[4] << 8) | p[5]);
            peer.from_group_tracker = group;
            peers.push_back(peer);
        }
    } else {
        for (int i = 0; peers.size() < tracker_reply_peers_max; ++i) {
            const std::string base = "peers-" + std::to_string(i);
            std::string ip;
            std::int64_t port = 0;
            if (!tree.get_string(base + "-ip", ip) || !tree.get_int64(base + "-port", port)) break;
            tracker_peer_t peer;
            peer.ip = Core_Common::ip_from_string(ip);
            peer.port = static_cast<std::uint16_t>(port);
            peer.from_group_tracker = group;
            peers.push_back(peer);
        }
    }
    if (TrackerClientList* list = tier.owner()) list->deliver_peers(peers, front_url);
    // The delivery may have changed nothing in the tier, but keep to the
    // entry the reply belongs to.
    if (tier.entries.empty()) return;

    const std::wstring count = std::to_wstring(peers.size());
    tier.set_status(L"Tracker returned " + count + L" peers");
    tier.log_normal(L"Tracker returned " + count + L" peers.");

    for (int i = 0; i < tracker_reply_aliases_max && tier.entries.size() < tracker_tier_alias_limit; ++i) {
        std::wstring alias;
        std::string alias_utf8;
        if (!tree.get_string("tracker_alias_url-" + std::to_string(i), alias_utf8)) break;
        alias = Core_Common::utf8_to_wide(alias_utf8);
        const std::size_t empty_host = alias.find(L"//:");
        if (empty_host != std::wstring::npos) {
            Core_Common::UrlValue front_parts;
            Core_Common::parse_url(front_url, front_parts);
            alias.insert(empty_host + 2, Core_Common::utf8_to_wide(front_parts.host));
        }
        tier.add_entry(Core_Common::wide_to_utf8(alias));
    }

    tracker_entry_t& front = tier.entries.front();
    std::wstring counts;
    const auto add_count = [&](const char* key, int& field, const wchar_t* label) {
        std::int64_t value = 0;
        if (!tree.get_int64(key, value)) return;
        field = static_cast<int>(value);
        if (!counts.empty()) counts += L", ";
        counts += std::wstring(label) + L" = " + std::to_wstring(field);
    };
    add_count("complete", front.seeders, L"complete");
    add_count("incomplete", front.leechers, L"incomplete");
    add_count("downloaded", front.downloaded, L"downloaded");
    if (!counts.empty()) tier.log_normal(L"Tracker returned info: " + counts);

    unsigned next = has_interval ? static_cast<std::uint32_t>(interval_value) : 0u;
    if (next == 0) {
        if (InterfaceTrackerClientCallback* cb = tier.callback()) cb->adjust_announce_interval(next);
    }
    if (has_min && static_cast<std::uint32_t>(min_interval) > next) next = static_cast<std::uint32_t>(min_interval);
    next = std::clamp(next, 20u, 3600u);
    if (group) next = TrackerClient::group_tracker_interval;
    tier.schedule_announce(next);
}

void TrackerClientHTTP::httpclient_visit_finished(Core_HTTPClient::http_result_t result) {
    busy = false;
    if (result.error) {
        owner_->on_http_error(result);
        return;
    }
    const std::string body = result.body.data ? *result.body.data : std::string();
    parse_announce_reply(*owner_, body.data(), body.size());
}

void TrackerClientHTTP::httpclient_redirect(const Core_HTTPClient::http_request_t& request) {
    owner_->log_normal(L"redirect to: " + Core_Common::utf8_to_wide(request.url));
}

void TrackerClientHTTPDummy::httpclient_visit_finished(Core_HTTPClient::http_result_t) { busy = false; }

}  // namespace Core_TrackerClient
