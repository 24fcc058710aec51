/*
 * Appends time-stamped lines to a log file whose switch and path set_app_log stores. Each app_log
 * call formats, opens, writes and closes under one lock, so lines from several threads do not mix.
 */
#include "app/app_log.h"

#include "core/common/owner_thread_waits.h"
#include "core/common/string_utils.h"
#include "core/common/time_helpers.h"
#include "platform/clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <mutex>

namespace {

// Guards log_enabled and log_path. It is not recursive, so code holding it must not call app_log;
// app_log_time_text runs under it and takes no lock of its own.
std::mutex log_lock;
bool log_enabled = false;
std::string log_path;

}  // namespace

void set_app_log(bool debug_mode, const std::string& folder) {
    std::lock_guard<std::mutex> guard(log_lock);
    log_enabled = debug_mode;
    log_path = folder.empty() ? std::string("QuillmarVuru.log") : folder + "/QuillmarVuru.log";
}

std::string app_log_time_text() {
    namespace pt = boost::posix_time;
    // The local time with its milliseconds (the core's own readings are whole
    // seconds).
    pt::ptime stamp;
    // Boost throws for a date outside its valid range; the empty text returned then makes app_log
    // drop the line.
    try {
        const platform::calendar_t now = platform::local_time();
        stamp = pt::ptime(boost::gregorian::date(now.year, now.month, now.day),
                          pt::hours(now.hour) + pt::minutes(now.minute) + pt::seconds(now.second) +
                              pt::milliseconds(now.millisecond));
    } catch (const std::exception&) {
        return {};
    }
    std::string text;
    if (!Core_Common::format_time(stamp, text, "%Y.%m.%d %H:%M:%S.%f")) return {};
    // The formatter gives six decimals; the log keeps milliseconds.
    const std::size_t dot = text.rfind('.');
    // With six decimals, ".123456" is cut to ".123": dot + 4 keeps the point and three digits.
    if (dot != std::string::npos && text.size() - dot - 1 > 3) text.resize(dot + 4);
    return text;
}

void app_log(const std::wstring& message) {
    std::lock_guard<std::mutex> guard(log_lock);
    if (!log_enabled) return;
    std::string line = app_log_time_text();
    if (line.empty()) return;
    line += ' ';
    line += Core_Common::wide_to_utf8(message);
    line += "\r\n";
    // Binary append mode writes "\r\n" unchanged on every platform.
    if (std::FILE* file = std::fopen(log_path.c_str(), "ab")) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
}

void app_log_owner_blocking_calls(const std::wstring& moment) {
    std::wstring text = L"blocking calls on the window's thread " + moment + L": " +
                        std::to_wstring(Core_Common::owner_blocking_calls());
    for (const auto& [label, count] : Core_Common::owner_blocking_calls_by_label())
        text += L", " + Core_Common::utf8_to_wide(label) + L" " + std::to_wstring(count);
    app_log(text);
}
