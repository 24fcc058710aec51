#pragma once
// What a task offers its tracker list: the figures of every announce, the
// peers the trackers return, the interval rule and the task's logs. The
// implementing class creates the list, owns it and deletes it before this
// interface goes.
#include "core/services/tracker_records.h"

#include <string>
#include <vector>

namespace Core_TrackerClient {

class TrackerClientList;

class InterfaceTrackerClientCallback {
public:
    InterfaceTrackerClientCallback() = default;
    virtual ~InterfaceTrackerClientCallback() = default;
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

protected:
    TrackerClientList* list_ = nullptr;  // the implementing class's
};

}  // namespace Core_TrackerClient
