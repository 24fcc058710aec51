#pragma once
// What happened to one BitTorrent task: a list of events (time, code, text)
// and, per tracker, a capped list of the tracker adapter's announce messages.
// The task owns one log and forwards its event operations to it. The texts
// come from a process-wide code-to-text function that a host may install;
// without one every text is empty and the log keeps time and code only.
// Used on the GUI thread only.
#include "core/common/time_helpers.h"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

namespace Core_BitTorrent {

// Event codes; the parameters each code's text may use are named beside it.
// 7, 24, 28 and 33 are not raised by this system.
enum task_event_enum : int {
    event_debug_info = 0,                  // CONTENT
    event_debug_warning = 1,               // CONTENT
    event_debug_error = 2,                 // CONTENT
    event_torrent_load = 3,                // FILE_NAME
    event_torrent_load_failed = 4,
    event_torrent_fetch_started = 5,
    event_torrent_fetched = 6,
    event_torrent_fetch_stopped = 8,
    event_task_started = 9,
    event_task_stopped = 10,
    event_hash_check_started = 11,
    event_hash_check_ended = 12,           // RECOVERED_BYTE, DROPPED_BYTE
    event_file_completed = 13,             // FILE_NAME
    event_download_finished = 14,
    event_seeding_goal_reached = 15,       // SEEDING_TIME, SEED_NUM, SHARE_RATIO
    event_files_created = 16,              // FILE_NUM
    event_file_open_failed = 17,           // FILE_NAME, ERROR_MSG
    event_file_open_failed_other = 18,     // FILE_NAME, ERROR_MSG
    event_file_error_stop = 19,            // FILE_NAME, ERROR_MSG
    event_data_folder_failed = 20,         // FOLDER_NAME, ERROR_MSG
    event_save_folder_unusable = 21,       // FOLDER_NAME, ERROR_MSG
    event_finish_files_failed = 22,        // ERROR_MSG
    event_hash_check_data_found = 23,
    event_hash_check_location_changed = 25,
    event_files_changed = 26,
    event_hash_check_files_changed = 27,
    event_hash_check_after_download = 29,
    event_hash_check_skipped = 30,
    event_peers_received = 31,             // PEER_NUM
    event_peers_received_other = 32,       // PEER_NUM
    event_piece_verify_failed = 34,        // PIECE_INDEX, DROP_SIZE
    event_task_manager = 35,
    event_move_started = 36,               // PATH
    event_move_succeeded = 37,
    event_move_failed = 38,                // ERROR_MSG
    event_move_third_result = 39,
    event_announce_finished = 40,
};

struct task_event_t {
    Core_Common::ptime time;  // local time, whole seconds
    int code = 0;             // task_event_enum
    std::wstring text;
};

// From an event code to its text, with parameters written "${NAME}".
using event_text_function_t = std::function<std::wstring(int code)>;

// Installs the process-wide code-to-text function (an empty one removes it).
// Set once by a host before any task exists.
void set_event_text_function(event_text_function_t function);

class TaskEventLog {
public:
    // A tracker's log is cut back by this many records once it holds more
    // than `tracker_log_limit`.
    static constexpr std::size_t tracker_log_limit = 1000;
    static constexpr std::size_t tracker_log_trim = 100;
    // Debug lines come all the time while the core's debug switch is on (it
    // is on in every run): once more than `debug_line_limit` of them are
    // kept, the oldest `debug_line_trim` go. Other events stay.
    static constexpr std::size_t debug_line_limit = 1000;
    static constexpr std::size_t debug_line_trim = 100;

    using tracker_logs_t = std::map<int, std::vector<task_event_t>>;

    void add_event(int code);
    void add_event_param(int code, const std::wstring& name, const std::wstring& value);
    // Parameters are substituted in the order given.
    void add_event_param2(int code, const std::wstring& name1, const std::wstring& value1,
                          const std::wstring& name2, const std::wstring& value2);
    // Always code 15: the task manager's report of a reached seeding goal.
    void add_event_param3(const std::wstring& name1, const std::wstring& value1, const std::wstring& name2,
                          const std::wstring& value2, const std::wstring& name3, const std::wstring& value3);

    // Debug lines (codes 0, 1, 2 with CONTENT "[DEBUG] " + text), kept only
    // while the core's debug switch is on.
    void debug_info(const std::wstring& text);
    void debug_warning(const std::wstring& text);
    void debug_error(const std::wstring& text);

    // The installed function's text for the code; empty when none is installed.
    static std::wstring event_text(int code);

    void add_tracker_log(const std::wstring& text, int key, int code);

    const std::vector<task_event_t>& events() const { return events_; }
    const tracker_logs_t& tracker_logs() const { return tracker_logs_; }

private:
    struct param_t {
        const std::wstring& name;
        const std::wstring& value;
    };
    void add(int code, std::initializer_list<param_t> params);
    void add_debug(int code, const std::wstring& text);

    std::vector<task_event_t> events_;  // in the order added
    std::size_t debug_lines_ = 0;       // how many of events_ are debug lines
    tracker_logs_t tracker_logs_;
};

}  // namespace Core_BitTorrent
