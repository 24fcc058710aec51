/*
 * Runs the torrent fetch as a race in which the first good answer wins. start() reads link_, so
 * the link must be filled in before it is called. The HTTP clients, the share query client and the
 * peers' metadata all end in on_torrent_fetched(), which checks the bytes, loads them into the
 * task and restarts it with its trackers. state_ decides whether an answer still counts: after a
 * success or a stop, late answers leave only a debug line. Clients are never deleted by stop()
 * itself but parked by retire() and freed from a posted message.
 */
#include "core/services/torrent_download.h"

#include "core/bittorrent/protocol/dhe_info_hash_table.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/common/bencode.h"
#include "core/common/byte_values.h"
#include "core/common/core_globals.h"
#include "core/common/ip_address.h"
#include "core/common/service_result.h"
#include "core/common/string_utils.h"
#include "core/common/time_helpers.h"
#include "core/common/url_value.h"
#include "core/network/interface_http_client_simple.h"
#include "core/services/interface_torrent_share_query.h"
#include "core/services/tracker.h"
#include "core/services/tracker_client_list.h"

#include <map>
#include <utility>

namespace Core_BitTorrent {

// One HTTP road.
class TorrentDownloadHTTPClient : public Core_HTTPClient::InterfaceHTTPClientSimple {
public:
    explicit TorrentDownloadHTTPClient(TorrentDownload& owner) : owner_(owner) {}

    // A retired client returns before it touches owner_ or the result, so a stopped download logs
    // nothing. An empty body counts as a failure even when the transfer had no error.
    void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override {
        if (retired) return;
        const std::string& body = *result.body.data;
        if (result.error || body.empty()) {
            failed = true;
            owner_.fail("[torrent download] HTTP failed (" + std::to_string(result.response.status) + ", " +
                        result.response.reason + "): " + result.request.url);
            return;
        }
        owner_.on_torrent_fetched("torrent downloaded from: " + Core_Common::ip_to_string(result.remote_ip) + ":" +
                                      std::to_string(result.remote_port),
                                  body);
    }
    // A followed redirect needs nothing of the fetch.
    void httpclient_redirect(const Core_HTTPClient::http_request_t&) override {}

    bool failed = false;
    bool retired = false;

private:
    TorrentDownload& owner_;
};

// The share-service road; deleting it cancels its query.
class TorrentDownloadSoapClient : public Core_P2SPClient::InterfaceTorrentShareQuery {
public:
    explicit TorrentDownloadSoapClient(TorrentDownload& owner) : owner_(owner) {}

    // Works as the HTTP client does: a retired query stays silent, a failed one leaves its service
    // error name in the task's debug log, and a good one hands over its bytes as a string.
    void on_torrent_share_query_result(const Core_P2SPClient::torrent_share_query_result_t& result) override {
        if (retired) return;
        if (result.head.failed()) {
            failed = true;
            owner_.fail("[torrent download] Soap Failed (" + Core_Common::service_result_name(result.head.error.code) +
                        ")");
            return;
        }
        owner_.on_torrent_fetched("[torrent download] Soap OK",
                                  std::string(result.torrent.begin(), result.torrent.end()));
    }

    bool failed = false;
    bool retired = false;

private:
    TorrentDownload& owner_;
};

TorrentDownload::TorrentDownload(BitTorrentTask& owner) : owner_(owner) {}

// Defined here and not in the header, because the unique_ptr members need the complete client
// types to delete them.
TorrentDownload::~TorrentDownload() = default;

void TorrentDownload::install_factory(bool installed) {
    if (!installed) {
        TaskTorrentFetchHandler::set_factory({});
        return;
    }
    TaskTorrentFetchHandler::set_factory(
        [](BitTorrentTask& task) -> std::unique_ptr<TaskTorrentFetchHandler> {
            return std::make_unique<TorrentDownload>(task);
        });
}

// A second call while a fetch runs does nothing; after a success or a stop the call starts a new
// round.
void TorrentDownload::start() {
    if (state_ == fetch_running) return;
    link_.fetching_torrent = false;
    owner_.add_event(event_fetch_started);
    fetch_http(link_.torrent_file_url);
    // A zero info hash means the link named none. The share service is asked by hash, so it is
    // left out then, and on_torrent_fetched() skips its hash comparison.
    if (!link_.info_hash.is_zero()) {
        // A client left from an earlier round is parked first, as the assignment below would
        // delete it at once.
        retire(std::move(share_fetcher_));
        share_fetcher_ = std::make_unique<TorrentDownloadSoapClient>(*this);
        share_fetcher_->torrent_share_query().query_torrent_file(link_.info_hash, link_.size);
        owner_.debug_info(L"Download torrent file using Soap");
    }
    state_ = fetch_running;
    owner_.notify_owner(static_cast<task_notify_enum>(notify_fetch_started));
}

// The state changes first, so that on_torrent_fetched() turns away anything that still arrives.
// The event and the notice go out even when no fetch was running.
void TorrentDownload::stop() {
    state_ = fetch_stopped;
    for (auto& fetcher : http_fetchers_) retire(std::move(fetcher));
    http_fetchers_.clear();
    retire(std::move(share_fetcher_));
    owner_.add_event(event_fetch_stopped);
    owner_.notify_owner(static_cast<task_notify_enum>(notify_fetch_stopped));
}

// Takes over the client, marks it silent and parks it. The list holds shared_ptr<void>, which lets
// both client types share it while each keeps its own deleter. A null pointer is ignored, so
// callers need not check.
template <class Fetcher>
void TorrentDownload::retire(std::unique_ptr<Fetcher> fetcher) {
    if (!fetcher) return;
    // A stopped fetch reports nothing more; the object itself goes once the
    // call that stopped it (perhaps its own report) has returned.
    fetcher->retired = true;
    retired_.push_back(std::shared_ptr<Fetcher>(std::move(fetcher)));
    // Only the first parked client posts the message. If stop() retires two downloads and a query,
    // one message frees all three.
    if (retired_.size() == 1) sender_.post([this] { retired_.clear(); }, "TorrentDownload::retire");
}

// An empty address is skipped without a log line, as a link need not have one. Every scheme other
// than "http", "https" included, is refused with a debug line.
void TorrentDownload::fetch_http(const std::string& url) {
    if (url.empty()) return;
    if (Core_Common::url_scheme(url) != "http") {
        fail("[torrent download] URL scheme error: " + url);
        return;
    }
    owner_.debug_info(Core_Common::utf8_to_wide("Download torrent file from: " + url));
    auto fetcher = std::make_unique<TorrentDownloadHTTPClient>(*this);
    Core_HTTPClient::http_request_t request;
    request.url = url;
    request.urgent = true;
    request.tcp_caller = tcp_caller_torrent;
    // The unique_ptr moves into the list before the visit starts, so a plain pointer is kept for
    // the call. It stays valid when the vector grows, since the client itself does not move.
    TorrentDownloadHTTPClient* started = fetcher.get();
    http_fetchers_.push_back(std::move(fetcher));
    if (!started->visit(request)) {
        started->failed = true;
        fail("[torrent download] HTTP failed (0, ): " + url);
    }
}

// Tells whether this object is still the task's current fetch; results and peer requests are
// ignored when it is not.
bool TorrentDownload::owned_by_task() const { return owner_.torrent_fetch() == this; }

std::string TorrentDownload::peer_torrent_url(std::uint32_t ip, std::uint16_t port) const {
    // The request carries a key derived from the info hash in hex, not the hash itself.
    const info_hash_t key = dhe_req2_key(link_.info_hash.data());
    std::string hex;
    Core_Common::hex_encode(hex, std::string(key.begin(), key.end()), false);
    return "http://" + Core_Common::ip_to_string(ip) + ":" + std::to_string(port) + "/get_torrent?info_hash=" + hex;
}

void TorrentDownload::request_from_peer(std::uint32_t ip, std::uint16_t port) {
    if (!owned_by_task()) return;
    fetch_http(peer_torrent_url(ip, port));
}

std::string TorrentDownload::build_torrent(const std::string& info) const {
    // Values go in already bencoded. The map keeps the keys sorted, which a bencoded dictionary
    // requires.
    std::map<std::string, std::string> top;
    const std::wstring trackers = link_.trackers_text();
    if (!trackers.empty()) {
        // A Tracker without a task serves only as a parser: it reads the link's text into tiers
        // and writes them out as torrent keys.
        Tracker temporary(nullptr);
        temporary.tracker_list()->set_trackers_from_text(
            trackers, false, false, Core_Common::utf8_to_wide(TaskTrackerHandler::tracker_text_separators));
        temporary.tracker_list()->export_torrent_trackers(top);
    }
    // The received dictionary is inserted byte for byte, since the info hash is taken over exactly
    // these bytes.
    top["info"] = info;
    top["save date"] = Core_Common::bencode_int(Core_Common::to_unix_seconds(Core_Common::utc_now()));
    const unsigned major = Core_Common::core_globals.client_version_major;
    const unsigned minor = Core_Common::core_globals.client_version_minor;
    // The minor version is written with two digits: major 3 and minor 7 give "3.07", minor 25
    // gives "3.25".
    top["saved by"] = Core_Common::bencode_string("Quillmar/" + std::to_string(major) + "." +
                                                  std::to_string(minor / 10 % 10) + std::to_string(minor % 10));
    return Core_Common::bencode_dict(top);
}

// Metadata has no source text, and it passes the same hash, size and load checks as a downloaded
// file.
void TorrentDownload::on_metadata_received(const std::string& info) { on_torrent_fetched("", build_torrent(info)); }

void TorrentDownload::fail(const std::string& text) { owner_.debug_info(Core_Common::utf8_to_wide(text)); }

void TorrentDownload::on_torrent_fetched(const std::string& source, const std::string& bytes) {
    owner_.debug_info(Core_Common::utf8_to_wide(source));
    if (!owned_by_task() || state_ != fetch_running) return;

    Core_Common::sha1_hash_t hash;
    Core_Common::bencode_tree_t tree;
    std::string hash_bytes;
    if (tree.parse(bytes.data(), bytes.size()) && tree.get_string("__InfoHash__", hash_bytes) &&
        hash_bytes.size() == Core_Common::sha1_hash_t::size()) {
        hash.assign(reinterpret_cast<const std::uint8_t*>(hash_bytes.data()));
    }
    // With a hash in the link, the torrent must match it. Without one the torrent's own hash is
    // accepted and stored in link_ below.
    if (!link_.info_hash.is_zero() && link_.info_hash != hash) {
        fail("[torrent download] torrent open failed: infohash dismatch!");
        return;
    }
    // The limit of a .torrent file holds for fetched bytes as well: nothing
    // that large is taken into memory as the task's torrent.
    if (bytes.size() >= BitTorrentTask::torrent_file_limit) {
        fail("[torrent download] torrent file open failed!");
        return;
    }
    // A failed load returns with state_ still running, so another road can still deliver the
    // torrent.
    if (!owner_.load_fetched_torrent(bytes)) {
        fail("[torrent download] torrent file open failed!");
        return;
    }

    owner_.add_event(event_fetch_succeeded);
    state_ = fetch_done;
    link_.info_hash = hash;
    // Both tier lists are copied before the task is stopped and added back afterwards, the link's
    // tiers first.
    tracker_tiers_t link_tiers = link_.tiers;
    tracker_tiers_t torrent_tiers;
    if (TaskTrackerHandler* tracker = owner_.tracker()) tracker->get_tracker_tiers(torrent_tiers);
    owner_.clear_request_queue();
    owner_.queue_state(task_state_stop);
    owner_.task_state_change_request();
    if (TaskTrackerHandler* tracker = owner_.tracker()) {
        tracker->add_tiers(link_tiers);
        tracker->add_tiers(torrent_tiers);
    }
    // The notice comes last, when the torrent, the state and the trackers are all in place.
    owner_.notify_owner(task_notify_torrent_fetched);
}

}  // namespace Core_BitTorrent
