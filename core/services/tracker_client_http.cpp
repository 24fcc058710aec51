/*
 * Builds the URL a tracker announce is sent to and carries the fetched reply back to the tier. The
 * URL is put together in one pass from the front URL, the event and the announce parameters. A
 * finished fetch either reports its error at once or has its body parsed, normally through the
 * reply reader and otherwise on the spot. The busy flag and the generation counter tie these steps
 * together, so that a record read for an abandoned request never reaches the tier.
 */
#include "core/services/tracker_client_http.h"

#include "core/common/byte_values.h"
#include "core/common/compression.h"
#include "core/common/digest.h"
#include "core/common/ip_address.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/services/tracker_announce_owner.h"
#include "core/services/tracker_fixed_urls.h"
#include "core/services/tracker_reply.h"
#include "core/services/tracker_reply_reader.h"
#include "core/services/tracker_settings.h"

#include <cstdio>
#include <cstring>

namespace Core_TrackerClient {

namespace {

using Core_Common::bytes_of;

std::string hex_of(const std::uint8_t* data, std::size_t n) {
    std::string out;
    Core_Common::hex_encode(out, bytes_of(data, n), false);
    return out;
}

}  // namespace

// `front` must not be the same string as `url`, which is cleared before `front` is read. An empty
// `front` leaves `url` empty, and the p2pcache form ends after its hash, without event, peer id or
// counts.
void build_announce_url(const std::string& front, int event, const announce_params_t& params, std::string& url,
                        bool udp_port_form, std::string* group_url) {
    url.clear();
    if (front.empty()) return;
    const tracker_fixed_urls_t& fixed = tracker_fixed_urls();
    const std::string hex_hash = hex_of(params.info_hash, 20);
    if (front == fixed.p2pcache) {
        url = front + "hash=" + hex_hash;
        return;
    }
    url = front;
    const std::size_t placeholder = url.find("{hash}");
    if (placeholder != std::string::npos) url.replace(placeholder, 6, hex_hash);
    // A front URL may bring its own query: "/announce" goes on with "?info_hash=", "/announce?k=1"
    // with "&info_hash=".
    url += url.find('?') == std::string::npos ? "?" : "&";
    url += "info_hash=" + Core_Common::url_encode(bytes_of(params.info_hash, 20));

    // The token is the SHA-1 of 3 fixed bytes and the first 17 bytes of the info hash, 20 in all.
    // `group_url` is copied here, before peer id, port and counts are added.
    if (front == fixed.group) {
        url = expand_tracker_group(url, params.info_hash);
        std::uint8_t token_input[20];
        std::memcpy(token_input, "KpW", 3);
        std::memcpy(token_input + 3, params.info_hash, 17);
        std::uint8_t token[20];
        Core_Common::sha1_digest(token_input, sizeof token_input, token, false);
        url += "&ca=" + Core_Common::url_encode(bytes_of(token, 20));
        if (params.want_udp) url += "&want_udp=1";
        if (group_url != nullptr) *group_url = url;
    }

    const std::uint8_t* normal_peer_id = choose_peer_id(params, front);
    if (udp_port_form) {
        // Works on a copy, so `params` keeps its id; the XOR makes the last two bytes differ from
        // it.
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
    // A zero numwant is left out; with 50, the normal form asks for 50 and the UDP port form for
    // 1.
    if (params.numwant != 0) url += udp_port_form ? "&numwant=1" : "&numwant=" + std::to_string(params.numwant);
    const TrackerSettings* settings = TrackerSettings::instance();
    url += "&compact=1&no_peer_id=1&key=" + std::to_string(settings != nullptr ? settings->announce_key : 0);
    switch (event) {
        case tracker_event_completed: url += "&event=completed"; break;
        case tracker_event_started: url += "&event=started"; break;
        case tracker_event_stopped: url += "&event=stopped"; break;
        default: break;
    }
    // An empty host would be found in any URL, hence the first test. The key is bytes 3 to 12 of
    // the 16-byte MD5, taken over the normal peer id even in the UDP port form.
    if (!fixed.partner_host.empty() && front.find(fixed.partner_host) != std::string::npos) {
        std::string input = bytes_of(params.info_hash, 20) + "ZephWindGo7Rx" + bytes_of(normal_peer_id, 20);
        std::uint8_t digest[16];
        Core_Common::md5_digest(digest, input.data(), input.size());
        url += "&qm_key=" + Core_Common::url_encode(bytes_of(digest + 3, 10));
    }
}

// A configured agent wins; otherwise the parity decides, so failure counts 0, 1, 2 alternate
// between the two strings and a retry after one more failure uses the other.
std::string announce_user_agent(int front_fail_count) {
    const TrackerSettings* settings = TrackerSettings::instance();
    if (settings != nullptr && !settings->options.user_agent.empty()) return settings->options.user_agent;
    return front_fail_count % 2 == 0
               ? "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322; .NET CLR 2.0.50727)"
               : "BitTorrent/3.4.2";
}

void TrackerClientHTTP::httpclient_visit_finished(Core_HTTPClient::http_result_t result) {
    if (result.error) {
        // Cleared before the tier is called, so that an announce started from within that call
        // does not find the client busy.
        busy = false;
        owner_->on_http_error(result);
        return;
    }
    const bool gzipped = result.response.content_encoding == "gzip";
    TrackerReplyReader* reader = TrackerReplyReader::instance();
    if (reader == nullptr) {
        // No module, no reader thread: read here.
        busy = false;
        std::string body = result.body.data ? *result.body.data : std::string();
        if (gzipped) Core_Common::gunzip_string(body);
        owner_->on_announce_reply(read_announce_reply(body.data(), body.size()));
        return;
    }
    const std::uint64_t generation = generation_;
    const std::weak_ptr<char> alive = alive_;
    reader->read(result.body.data, gzipped, [this, alive, generation](const announce_reply_t& reply) {
        // `alive` is tested first because `generation_` can only be read while this object exists.
        // A request sent at generation 4 and abandoned finds 5 here and leaves `busy` alone, as it
        // may belong to a newer request.
        if (alive.expired() || generation != generation_) return;
        busy = false;
        owner_->on_announce_reply(reply);
    });
}

void TrackerClientHTTP::abandon() {
    busy = false;
    // Closing the client stops a fetch but not a body already with the reader; the new generation
    // makes that record be dropped.
    ++generation_;
    client().close();
}

void TrackerClientHTTP::httpclient_redirect(const Core_HTTPClient::http_request_t& request) {
    owner_->log_normal(L"redirect to: " + Core_Common::utf8_to_wide(request.url));
}

void TrackerClientHTTPDummy::httpclient_visit_finished(Core_HTTPClient::http_result_t) { busy = false; }

}  // namespace Core_TrackerClient
