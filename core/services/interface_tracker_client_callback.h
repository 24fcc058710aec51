#pragma once
// What a task offers its tracker list: the figures of every announce, the
// peers the trackers return, the interval rule and the task's logs. The
// implementing class creates the list; this interface deletes it.
#include "core/services/tracker_records.h"

#include <string>
#include <vector>

namespace Core_TrackerClient {

class TrackerClientList;

class InterfaceTrackerClientCallback {
public:
    InterfaceTrackerClientCallback() = default;
    virtual ~InterfaceTrackerClientCallback();
    InterfaceTrackerClientCallback(const InterfaceTrackerClientCallback&) = delete;
    InterfaceTrackerClientCallback& operator=(const InterfaceTrackerClientCallback&) = delete;

    virtual void get_announce_params(announce_params_t& params) = 0;
    virtual void on_peers_received(const std::vector<tracker_peer_t>& peers, tracker_source_enum source) = 0;
    virtual void adjust_announce_interval(unsigned& seconds) = 0;
    virtual void on_announce_done() = 0;
    virtual void debug_log(const std::wstring& text) = 0;
    virtual void log_normal(int entry_id, const std::wstring& text) = 0;
    virtual void log_error(int entry_id, const std::wstring& text) = 0;
    virtual void log_warning(int entry_id, const std::wstring& text) = 0;
    virtual void log_debug(int entry_id, const std::wstring& text) = 0;

    TrackerClientList* tracker_list() const { return list_; }

    // True when any tier's tracker has accepted an announce since its last
    // stop or reset.
    bool is_active_in_tracker() const;
    // The text form: pieces split at any of the separator characters and
    // trimmed; a piece beginning with "|" is a backup of the tier before
    // it, every other piece opens a tier. Then the list's user trackers
    // become these tiers.
    bool set_trackers_from_text(const std::wstring& text, bool dht_enabled, bool is_private,
                                const std::wstring& separators);

protected:
    TrackerClientList* list_ = nullptr;  // owned
};

}  // namespace Core_TrackerClient
