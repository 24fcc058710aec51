/*
 * Lets a test watch and steer a task through its parts: the factories hand the task a fake, the
 * test reaches the same object through a raw pointer, sets the public fields that the getters
 * answer from, and reads back what the task called. The installer owns the log and the fakes hold
 * only a reference to it, so it has to be created before the tasks and outlive them. Because all
 * parts write to one log, the order of calls across different parts can be checked too. Plain
 * getters and a few setters leave no line there; their effect is seen in the public fields.
 */
#pragma once
// Recording stand-ins for the parts a BitTorrent task owns but this library
// does not build (peer pool, tracker adapter, web seeds, P2SP client, torrent
// fetch), installed through their factories for the life of the object.
// Every call lands in one shared log as "part call [arguments]".
#include "core/bittorrent/task/task_p2sp_client_handler.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/bittorrent/task/task_torrent_fetch_handler.h"
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/bittorrent/task/task_web_seed_handler.h"
#include "core/common/bencode.h"
#include "core/common/ip_address.h"
#include "core/common/xml_node.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace qv_test {

using call_list = std::vector<std::string>;

// Offered peers and the totals from earlier runs are kept in fields instead of the log, so a test
// that compares logged calls does not see them.
class FakePeerPool : public Core_BitTorrent::TaskPeerPoolHandler {
public:
    explicit FakePeerPool(call_list& log) : log_(log) {}
    void start() override { log_.push_back("pool start"); }
    void stop() override { log_.push_back("pool stop"); }
    void peer_clear_all() override { log_.push_back("pool peer_clear_all"); }
    void redial_known_peers() override { log_.push_back("pool redial_known_peers"); }
    // Only the number of child elements is logged, not the addresses in them.
    void history_peers_load(const Core_Common::xml_node_t& list) override {
        log_.push_back("pool history_peers_load " + std::to_string(list.children.size()));
    }
    // Adds the same single peer on each call and logs nothing, so a saved history has a known
    // content without any peer being connected.
    void history_peers_save(Core_Common::xml_node_t& list) override {
        Core_Common::xml_node_t* peer = list.add_child(L"Peer");
        peer->set_attribute(L"ip", L"127.0.0.1");
        peer->set_attribute(L"port", L"6881");
    }
    void announce_have(std::int32_t piece, bool full) override {
        log_.push_back("pool announce_have " + std::to_string(piece) + (full ? " full" : " part"));
    }
    void request_piece_from_idle_peers(std::int32_t piece) override {
        log_.push_back("pool request_piece " + std::to_string(piece));
    }
    void blame_sender(std::int32_t piece, std::uint32_t serial) override {
        log_.push_back("pool blame " + std::to_string(piece) + " " + std::to_string(serial));
    }
    void on_piece_verdict(std::int32_t piece, const Core_BitTorrent::piece_verdict_t&) override {
        log_.push_back("pool verdict " + std::to_string(piece));
    }
    // The offset, the length and the data are ignored; only the piece index reaches the log.
    void on_block_read(std::int32_t piece, std::uint32_t, std::uint32_t,
                       const boost::shared_ptr<Core_Common::vector_buffer>&) override {
        log_.push_back("pool on_block_read " + std::to_string(piece));
    }
    void on_wanted_pieces_changed() override { log_.push_back("pool on_wanted_pieces_changed"); }
    void set_wire_group_limits(std::uint32_t up, std::uint32_t down) override {
        log_.push_back("pool limits " + std::to_string(up) + " " + std::to_string(down));
    }
    // Hands out the field itself, so figures preset by a test are seen by the task, and changes
    // made by the task are seen by the test.
    Core_BitTorrent::peer_pool_run_counters_t& run_counters() override { return counters; }
    Core_Wire::wire_stat_t get_transfer_stats() const override { return stats; }
    // Counts every candidate ever offered. Clearing or closing peers is only logged and does not
    // lower it.
    std::size_t peer_count() const override { return candidates.size(); }
    Core_BitTorrent::BitTorrentPeerPool* bittorrent_peer_pool() const override { return nullptr; }
    void peer_put_into_new(const Core_BitTorrent::peer_candidate_t& peer) override {
        candidates.push_back(Core_Common::ip_to_string(peer.ip) + ":" + std::to_string(peer.port) + " source " +
                             std::to_string(peer.source) + (peer.from_group_tracker ? " group" : ""));
    }
    void close_all_peers() override { log_.push_back("pool close_all_peers"); }
    Core_BitTorrent::peer_pool_figures_t peer_figures() const override { return figures; }
    void get_connected_peers(std::vector<Core_BitTorrent::peer_info_t>& rows) const override { rows = connected; }
    void get_connecting_peers(std::vector<Core_BitTorrent::peer_info_t>& rows) const override { rows = connecting; }
    void get_known_peers(std::vector<Core_BitTorrent::peer_info_t>& rows) const override { rows = known; }
    // Each call overwrites the last one; the 32-bit rate is widened to share the array with the
    // two totals.
    void set_earlier_totals(std::uint64_t downloaded, std::uint64_t uploaded, std::uint32_t rate_min) override {
        earlier = {downloaded, uploaded, rate_min};
    }

    Core_BitTorrent::peer_pool_figures_t figures;
    std::vector<Core_BitTorrent::peer_info_t> connected, connecting, known;
    // Downloaded, uploaded and minimum upload rate given at the last start.
    std::array<std::uint64_t, 3> earlier{};
    Core_BitTorrent::peer_pool_run_counters_t counters;
    Core_Wire::wire_stat_t stats;
    // The candidates offered, as "ip:port source N serial N [group]".
    std::vector<std::string> candidates;

private:
    call_list& log_;
};

// Keeps real tiers so that texts and torrents round-trip through it.
class FakeTracker : public Core_BitTorrent::TaskTrackerHandler {
public:
    explicit FakeTracker(call_list& log) : log_(log) {}
    // Logs the raw text first, then replaces the tiers with what it parses. Items "a", "|b" and
    // "c" become the tiers {a, b} and {c}.
    bool set_trackers_from_text(const std::string& text, bool dht, bool is_private) override {
        log_.push_back("tracker set_trackers_from_text " + text + (dht ? " dht" : "") + (is_private ? " private" : ""));
        tiers.clear();
        std::vector<std::string> items;
        boost::split(items, text, boost::is_any_of(tracker_text_separators));
        for (const std::string& item : items) {
            // Adjacent or trailing separators make the split return empty items. Skipping them
            // also keeps the look at the first character below valid.
            if (item.empty()) continue;
            if (item[0] == '|' && !tiers.empty()) {
                tiers.back().push_back(item.substr(1));
            } else {
                // An item with a bar but no tier before it opens one itself, and the bar is
                // stripped so that it never becomes part of the address.
                tiers.push_back({item[0] == '|' ? item.substr(1) : item});
            }
        }
        // Success is reported for any text, even one that leaves no tiers.
        return true;
    }
    // Takes only the single announce address, as one tier of one tracker. When it is empty, the
    // old tiers are still cleared.
    void import_torrent_trackers(const Core_Common::bencode_tree_t& torrent) override {
        std::string announce;
        torrent.get_string("announce", announce);
        log_.push_back("tracker import " + announce);
        tiers.clear();
        if (!announce.empty()) tiers.push_back({announce});
    }
    void update_pseudo_trackers() override { log_.push_back("tracker update_pseudo_trackers"); }
    void announce_started() override { log_.push_back("tracker announce started"); }
    void announce_stopped() override { log_.push_back("tracker announce stopped"); }
    void announce_completed() override { log_.push_back("tracker announce completed"); }
    void get_tracker_tiers(Core_BitTorrent::tracker_tiers_t& out) const override { out = tiers; }
    // Appends the given tiers after the present ones as they are, without merging tiers or
    // dropping repeated addresses.
    void add_tiers(const Core_BitTorrent::tracker_tiers_t& more) override {
        log_.push_back("tracker add_tiers " + tiers_to_text(more));
        tiers.insert(tiers.end(), more.begin(), more.end());
    }
    bool is_active_in_tracker() const override { return false; }
    void list_trackers(std::vector<std::vector<Core_BitTorrent::tracker_figures_t>>& out) const override {
        out = figures;
    }

    Core_BitTorrent::tracker_tiers_t tiers;
    std::vector<std::vector<Core_BitTorrent::tracker_figures_t>> figures;

private:
    call_list& log_;
};

class FakeWebSeeds : public Core_BitTorrent::TaskWebSeedHandler {
public:
    explicit FakeWebSeeds(call_list& log) : log_(log) {}
    // Logged after the read, so the line carries the number of addresses taken, 0 or 1. The key is
    // read as a single string only.
    void import_torrent_url_list(const Core_Common::bencode_tree_t& torrent) override {
        urls.clear();
        std::string url;
        if (torrent.get_string("url-list", url)) urls.push_back(url);
        log_.push_back("webseed import " + std::to_string(urls.size()));
    }
    void load_url_list(const std::string& text) override {
        log_.push_back("webseed load " + text);
        urls.clear();
        boost::split(urls, text, boost::is_any_of(";\r\n"));
        // Each separator character splits on its own, so "a;\r\nb" yields a, two empty strings and
        // b. Removing the empty ones leaves a and b.
        urls.erase(std::remove(urls.begin(), urls.end(), std::string()), urls.end());
    }
    std::vector<std::string> url_list() const override { return urls; }
    void start_connect() override { log_.push_back("webseed start_connect"); }

    std::vector<std::string> urls;

private:
    call_list& log_;
};

class FakeP2SPClient : public Core_BitTorrent::TaskP2SPClientHandler {
public:
    explicit FakeP2SPClient(call_list& log) : log_(log) {}
    void clear_run_query_flags() override { log_.push_back("p2sp clear_run_query_flags"); }
    // The flag is logged as a word, so a test can tell the two kinds of stop apart by comparing
    // text.
    void stop_all_sources(bool force) override {
        log_.push_back(std::string("p2sp stop_all_sources ") + (force ? "forced" : "soft"));
    }
    void p2sp_start_auto() override { log_.push_back("p2sp start"); }
    void p2sp_stop_auto() override { log_.push_back("p2sp stop"); }
    void torrent_share_query() override { log_.push_back("p2sp torrent_share_query"); }
    void torrent_share_submit() override { log_.push_back("p2sp torrent_share_submit"); }
    void mirror_query_cancel() override { log_.push_back("p2sp mirror_query_cancel"); }
    void http_share_cancel() override { log_.push_back("p2sp http_share_cancel"); }
    // The file indexes follow in the order given; an empty list leaves just the call's name.
    void stop_file_sources(const std::vector<std::int32_t>& files) override {
        std::string text = "p2sp stop_file_sources";
        for (std::int32_t f : files) text += " " + std::to_string(f);
        log_.push_back(text);
    }
    void schedule_reconnect() override { log_.push_back("p2sp schedule_reconnect"); }
    void add_web_seed_sources(const std::vector<Core_BitTorrent::web_seed_file_t>& files) override {
        log_.push_back("p2sp add_web_seed_sources " + std::to_string(files.size()));
    }
    bool torrent_query_needed() const override { return query_needed; }
    void set_torrent_query_needed(bool needed) override { query_needed = needed; }

    // Starts as true, so a new client reports that a query is needed until the task or the test
    // changes it. Changes are not logged.
    bool query_needed = true;

private:
    call_list& log_;
};

class FakeTorrentFetch : public Core_BitTorrent::TaskTorrentFetchHandler {
public:
    explicit FakeTorrentFetch(call_list& log) : log_(log) {}
    void start() override { log_.push_back("fetch start"); }
    void stop() override { log_.push_back("fetch stop"); }
    // Returns the stored record by reference, so a test can fill it before the task reads it, and
    // can read what the task wrote into it.
    Core_BitTorrent::task_link_t& link() override { return record; }
    // The address is logged as the decimal value of its 32-bit integer, not in dotted form.
    void request_from_peer(std::uint32_t ip, std::uint16_t port) override {
        log_.push_back("fetch request_from_peer " + std::to_string(ip) + ":" + std::to_string(port));
    }
    void on_metadata_received(const std::string& info) override {
        log_.push_back("fetch on_metadata_received " + std::to_string(info.size()));
    }

    Core_BitTorrent::task_link_t record;

private:
    call_list& log_;
};

// Installs the fakes' factories; the last made of each kind is reachable.
// Parts switched off are not made (the task goes without them).
class TaskPartFakes {
public:
    // The factories capture this object's address and are shared by the whole process, so two
    // installers alive at once would replace each other's factories.
    TaskPartFakes() {
        using namespace Core_BitTorrent;
        TaskPeerPoolHandler::set_factory([this](BitTorrentTask&) -> std::unique_ptr<TaskPeerPoolHandler> {
            // Read each time a task asks for its pool, so the switch has to be set before that
            // task is created. When no pool is made, the pointer keeps its earlier value.
            if (!with_pool) return nullptr;
            auto p = std::make_unique<FakePeerPool>(log);
            // Taken before ownership passes to the caller. The pointer is valid only as long as
            // the receiver keeps the part, and a second task's pool replaces it.
            pool = p.get();
            return p;
        });
        TaskTrackerHandler::set_factory([this](BitTorrentTask&) -> std::unique_ptr<TaskTrackerHandler> {
            auto p = std::make_unique<FakeTracker>(log);
            tracker = p.get();
            return p;
        });
        TaskWebSeedHandler::set_factory([this](BitTorrentTask&) -> std::unique_ptr<TaskWebSeedHandler> {
            auto p = std::make_unique<FakeWebSeeds>(log);
            web_seeds = p.get();
            return p;
        });
        TaskP2SPClientHandler::set_factory([this](BitTorrentTask&) -> std::unique_ptr<TaskP2SPClientHandler> {
            if (!with_p2sp) return nullptr;
            auto p = std::make_unique<FakeP2SPClient>(log);
            p2sp = p.get();
            return p;
        });
        TaskTorrentFetchHandler::set_factory([this](BitTorrentTask&) -> std::unique_ptr<TaskTorrentFetchHandler> {
            auto p = std::make_unique<FakeTorrentFetch>(log);
            fetch = p.get();
            return p;
        });
    }
    // Empty factories keep later tasks from calling into a destroyed object. Fakes already handed
    // out still refer to the log, so the tasks that own them must be gone by now.
    ~TaskPartFakes() {
        using namespace Core_BitTorrent;
        TaskPeerPoolHandler::set_factory({});
        TaskTrackerHandler::set_factory({});
        TaskWebSeedHandler::set_factory({});
        TaskP2SPClientHandler::set_factory({});
        TaskTorrentFetchHandler::set_factory({});
    }
    // A copy would have its own log, while the installed factories and the fakes would go on using
    // the original's.
    TaskPartFakes(const TaskPartFakes&) = delete;
    TaskPartFakes& operator=(const TaskPartFakes&) = delete;

    // The calls since the last take.
    call_list take() { return std::exchange(log, {}); }
    // The calls since the last take that begin with the prefix.
    call_list take(const std::string& prefix) {
        call_list out;
        // This empties the whole log, including the lines that do not match. Asking for "pool" and
        // then for "tracker" therefore finds nothing the second time; to check both, take
        // everything once and filter it.
        for (const std::string& c : take()) {
            // A search limited to position 0 matches only at the start of the line; an empty
            // prefix matches every line.
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        }
        return out;
    }

    call_list log;
    bool with_pool = true;
    bool with_p2sp = true;
    // Null until the factory makes the first part of this kind.
    FakePeerPool* pool = nullptr;
    FakeTracker* tracker = nullptr;
    FakeWebSeeds* web_seeds = nullptr;
    FakeP2SPClient* p2sp = nullptr;
    FakeTorrentFetch* fetch = nullptr;
};

}  // namespace qv_test
