#pragma once
// The web seeds of one task: HTTP addresses that serve the torrent's files,
// taken from the torrent's "url-list" or from the task's detail file. At
// task start every address becomes, for every file, an HTTP source of kind
// "web seed" through the task's extra-source client. GUI thread.
#include "core/bittorrent/task/task_web_seed_handler.h"

#include <string>
#include <vector>

namespace Core_BitTorrent {

class BitTorrentTask;
class WebSeedSourceHandler;

class WebSeed : public TaskWebSeedHandler {
public:
    explicit WebSeed(BitTorrentTask& task);
    ~WebSeed() override;

    // Every task gets a WebSeed (installed: true), or none.
    static void install_factory(bool installed);

    // Replaces the list with the torrent's "url-list" (list form in order,
    // then the single-string form), escaped; "http" and "https" only, each text once.
    void import_torrent_url_list(const Core_Common::bencode_tree_t& torrent) override;
    // Replaces the list from a text split at ";", CR and LF (empty pieces
    // dropped); "http" and "https" only.
    void load_url_list(const std::string& text) override;
    std::vector<std::string> url_list() const override { return urls_; }
    // Hands the per-file addresses to the task's extra-source client.
    void start_connect() override;

    // Appends unless present; true when appended.
    bool add_url(const std::string& url);

    // The extra-source client that takes the web seeds: the task's P2SP
    // client (none when the task has none); tests may set another.
    void set_source_handler(WebSeedSourceHandler* handler) { handler_ = handler; }

private:
    WebSeedSourceHandler* source_handler() const;

    BitTorrentTask& task_;
    std::vector<std::string> urls_;
    WebSeedSourceHandler* handler_ = nullptr;
};

}  // namespace Core_BitTorrent
