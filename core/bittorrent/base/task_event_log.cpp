/*
 * Turns event codes into dated text records. Task events go through add, which fetches the text
 * for the code, fills in the parameters and appends the event; debug lines pass add_debug first,
 * which checks the switch and limits their number. Tracker messages bypass the text function and
 * go straight into a capped list per key.
 */
#include "core/bittorrent/base/task_event_log.h"

#include "core/common/core_globals.h"
#include "core/common/string_utils.h"

#include <algorithm>
#include <utility>

namespace Core_BitTorrent {

namespace {

event_text_function_t& text_function() {
    // A function-local static is built on first use, so installing a function works even during
    // the static initialisation of another source file.
    static event_text_function_t function;
    return function;
}

}  // namespace

void set_event_text_function(event_text_function_t function) { text_function() = std::move(function); }

std::wstring TaskEventLog::event_text(int code) {
    const event_text_function_t& function = text_function();
    return function ? function(code) : std::wstring();
}

void TaskEventLog::add(int code, std::initializer_list<param_t> params) {
    task_event_t event;
    event.text = event_text(code);
    // Text put in by one replacement is never searched again, so a value that
    // itself looks like a placeholder stays as it is.
    for (const param_t& param : params) {
        // With FILE_NAME as the name, each ${FILE_NAME} becomes the value; with no function
        // installed the text is empty and the parameters are lost.
        Core_Common::replace_all(event.text, L"${" + param.name + L"}", param.value);
    }
    event.code = code;
    event.time = Core_Common::local_now();
    events_.push_back(std::move(event));
}

void TaskEventLog::add_event(int code) { add(code, {}); }

void TaskEventLog::add_event_param(int code, const std::wstring& name, const std::wstring& value) {
    add(code, {{name, value}});
}

void TaskEventLog::add_event_param2(int code, const std::wstring& name1, const std::wstring& value1,
                                    const std::wstring& name2, const std::wstring& value2) {
    add(code, {{name1, value1}, {name2, value2}});
}

void TaskEventLog::add_event_param3(const std::wstring& name1, const std::wstring& value1,
                                    const std::wstring& name2, const std::wstring& value2,
                                    const std::wstring& name3, const std::wstring& value3) {
    add(event_seeding_goal_reached, {{name1, value1}, {name2, value2}, {name3, value3}});
}

void TaskEventLog::add_debug(int code, const std::wstring& text) {
    if (!Core_Common::core_debug_enabled.load()) return;
    add_event_param(code, L"CONTENT", L"[DEBUG] " + text);
    if (++debug_lines_ <= debug_line_limit) return;
    std::size_t dropped = 0;
    // The count is captured by reference because remove_if may copy the predicate, and the
    // subtraction below needs the final number. The 1001st debug line drops the 100 oldest and
    // leaves 901, so the list is scanned again only 100 debug lines later.
    const auto oldest_debug = [&dropped](const task_event_t& e) {
        if (dropped == debug_line_trim || e.code > event_debug_error) return false;
        ++dropped;
        return true;
    };
    events_.erase(std::remove_if(events_.begin(), events_.end(), oldest_debug), events_.end());
    debug_lines_ -= dropped;
}

void TaskEventLog::debug_info(const std::wstring& text) { add_debug(event_debug_info, text); }
void TaskEventLog::debug_warning(const std::wstring& text) { add_debug(event_debug_warning, text); }
void TaskEventLog::debug_error(const std::wstring& text) { add_debug(event_debug_error, text); }

void TaskEventLog::add_tracker_log(const std::wstring& text, int key, int code) {
    std::vector<task_event_t>& log = tracker_logs_[key];
    log.push_back(task_event_t{Core_Common::local_now(), code, text});
    // The 1001st record removes the 100 oldest, so the next cut comes 100 records later.
    if (log.size() > tracker_log_limit) {
        log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(tracker_log_trim));
    }
}

}  // namespace Core_BitTorrent
