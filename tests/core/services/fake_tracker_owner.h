#pragma once
// A task's side of the tracker client for tests: a callback that records
// every log line, delivery and interval question, and a tier list that
// records tier switches and peer deliveries (or the real tier list).
#include "core/services/interface_tracker_client_callback.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"

#include <memory>

#include <string>
#include <utility>
#include <vector>

namespace qv_test {

using namespace Core_TrackerClient;

class FakeTrackerList : public TrackerClientList {
public:
    explicit FakeTrackerList(InterfaceTrackerClientCallback* owner) : TrackerClientList(owner) {}

    bool is_private() const override { return private_torrent; }
    bool switch_to_next_tier() override {
        ++switches;
        return switch_result;
    }
    void deliver_peers(const std::vector<tracker_peer_t>& peers, const std::string& url) override {
        deliveries.emplace_back(peers, url);
    }

    bool private_torrent = false;
    bool switch_result = false;
    int switches = 0;
    std::vector<std::pair<std::vector<tracker_peer_t>, std::string>> deliveries;
};

class FakeTrackerOwner : public InterfaceTrackerClientCallback {
public:
    FakeTrackerOwner() : list(new FakeTrackerList(this)), owned_(list) { list_ = list; }
    // With the real tier list in place of the recording one (`list` null).
    struct real_list_t {};
    explicit FakeTrackerOwner(real_list_t) : list(nullptr), owned_(new TrackerClientList(this)) {
        list_ = owned_.get();
    }

    void get_announce_params(announce_params_t& out) override { out = params; }
    void on_peers_received(const std::vector<tracker_peer_t>& peers, tracker_source_enum source) override {
        received.emplace_back(peers, source);
    }
    void adjust_announce_interval(unsigned& seconds) override {
        ++adjust_calls;
        if (seconds < 60) seconds = 60;
    }
    void on_announce_done() override { ++announce_done; }
    void debug_log(const std::wstring& text) override { debug_lines.push_back(text); }
    void log_normal(int, const std::wstring& text) override { normal.push_back(text); }
    void log_error(int, const std::wstring& text) override { errors.push_back(text); }
    void log_warning(int, const std::wstring& text) override { warnings.push_back(text); }
    void log_debug(int, const std::wstring& text) override { debug.push_back(text); }

    bool logged(const std::vector<std::wstring>& lines, const std::wstring& text) const {
        for (const std::wstring& line : lines)
            if (line.find(text) != std::wstring::npos) return true;
        return false;
    }

    FakeTrackerList* list;  // owned below
    announce_params_t params;
    int adjust_calls = 0;
    int announce_done = 0;
    std::vector<std::pair<std::vector<tracker_peer_t>, tracker_source_enum>> received;
    std::vector<std::wstring> debug_lines, normal, errors, warnings, debug;

private:
    std::unique_ptr<TrackerClientList> owned_;
};

// Replaces the held tier by a new one of the given URLs in the owner's list.
inline TrackerClient& make_tier(std::unique_ptr<TrackerClient>& holder, FakeTrackerOwner& owner,
                                const std::vector<std::string>& urls) {
    holder = std::make_unique<TrackerClient>(owner.list);
    for (const std::string& url : urls) holder->add_entry(url);
    return *holder;
}

}  // namespace qv_test
