#pragma once
// The fetch of the .torrent of a task created from a download link. Up to
// three roads run at once: an HTTP download of the link's torrent address, a
// query to the torrent share service by info hash and size, and an HTTP
// request to each own-family peer that connects; the metadata exchange with
// peers may deliver the "info" dictionary as well. The first torrent that
// decodes, carries the link's info hash and loads becomes the task's
// torrent. A road that fails only leaves a debug line of the task; the others
// go on. GUI thread only.
//
// It lives beside the services it drives (the share query, the tracker list
// that writes a built torrent's trackers), which sit above the BitTorrent
// library; the task reaches it through its fetch handler.
#include "core/bittorrent/task/task_torrent_fetch_handler.h"
#include "core/common/message_sender.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Core_BitTorrent {

class BitTorrentTask;
class TorrentDownloadHTTPClient;
class TorrentDownloadSoapClient;

class TorrentDownload : public TaskTorrentFetchHandler {
public:
    enum fetch_state_enum { fetch_done = 0, fetch_running = 1, fetch_stopped = 2 };

    // Task events and owner notices of the fetch.
    static constexpr int event_fetch_started = 5;
    static constexpr int event_fetch_succeeded = 6;
    static constexpr int event_fetch_stopped = 8;
    static constexpr int notify_fetch_started = 10;
    static constexpr int notify_fetch_stopped = 11;
    // The wire layer's caller code of a torrent download.
    static constexpr std::uint8_t tcp_caller_torrent = 23;

    explicit TorrentDownload(BitTorrentTask& owner);
    ~TorrentDownload() override;
    TorrentDownload(const TorrentDownload&) = delete;
    TorrentDownload& operator=(const TorrentDownload&) = delete;

    // Makes every new task's fetch a TorrentDownload (true), or no fetch
    // (false). The P2SP client module installs it while it is initialised.
    static void install_factory(bool installed);

    void start() override;
    void stop() override;
    task_link_t& link() override { return link_; }
    void request_from_peer(std::uint32_t ip, std::uint16_t port) override;
    void on_metadata_received(const std::string& info) override;

    // The common end of every road: the source text becomes a debug line,
    // the bytes become the task's torrent when they fit the link.
    void on_torrent_fetched(const std::string& source, const std::string& bytes);
    // A road failed: a debug line of the task, nothing else changes.
    void fail(const std::string& text);

    int state() const { return state_; }
    // The torrent built around an "info" dictionary received from peers:
    // the link's trackers, the dictionary as it is, "save date" (now, UTC)
    // and "saved by".
    std::string build_torrent(const std::string& info) const;
    // The address an own-family peer serves the .torrent at.
    std::string peer_torrent_url(std::uint32_t ip, std::uint16_t port) const;

private:
    // Starts a GET of url (only "http" addresses).
    void fetch_http(const std::string& url);
    bool owned_by_task() const;
    // Fetchers that are stopped while one of them may still be on the stack
    // are deleted from a message.
    template <class Fetcher>
    void retire(std::unique_ptr<Fetcher> fetcher);

    int state_ = fetch_stopped;
    task_link_t link_;
    BitTorrentTask& owner_;
    std::vector<std::unique_ptr<TorrentDownloadHTTPClient>> http_fetchers_;
    std::unique_ptr<TorrentDownloadSoapClient> share_fetcher_;
    std::vector<std::shared_ptr<void>> retired_;
    Core_Common::message_sender sender_;
};

}  // namespace Core_BitTorrent
