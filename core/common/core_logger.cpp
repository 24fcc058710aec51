/*
 * Formats log messages and hands them to the registered sinks. emit builds the line on the calling
 * thread, from the time, the category's tag and that thread's scope names, then calls the sinks
 * one after another under a shared lock. Scopes are per thread and need no lock; the sink list is
 * shared and changes only under the exclusive lock.
 */
#include "core/common/core_logger.h"

#include "core/common/string_utils.h"
#include "core/common/time_helpers.h"

#include <algorithm>
#include <mutex>

namespace Core_Common {
namespace {

struct named_flag_t {
    const char* name;
    bool enabled;
};

// Indexed by level number, so the order is the mapping. Names are padded to equal width to align
// the columns.
constexpr named_flag_t levels[log_level_count] = {
    {"[NORMAL]    ", true},
    {"[DEBUG]     ", true},
    {"[WARNING]   ", true},
    {"[ERROR]     ", true},
};

// Indexed by category number. A missing entry would be zero-filled, leaving a null name that
// format_line cannot append.
constexpr named_flag_t categories[log_category_count] = {
    {"[CORE]        ", true}, {"[GUI]         ", true}, {"[SOCKET_TCP]  ", true},
    {"[SOCKET_UDP]  ", true}, {"[SOCKET_ARP]  ", true}, {"[WIRE]        ", true},
    {"[WIRE_PROXY]  ", true}, {"[UDP2TCP]     ", true}, {"[HTTP_CLIENT] ", true},
    {"[HTTP_SERVER] ", true}, {"[P2SP_UDP]    ", true}, {"[FTP_CLIENT]  ", true},
    {"[MULTI_DL]    ", true}, {"[QMSP_CLIENT] ", true}, {"[QMSP_SERVER] ", true},
    {"[P2SP_CLIENT] ", true}, {"[P2SP_SERVER] ", true}, {"[BT_TRACKER]  ", true},
    {"[BT_TASK]     ", true}, {"[BT_MESSAGE]  ", true}, {"[BT_PEERS]    ", true},
    {"[QM_STREAM]   ", true}, {"[DHT]         ", true}, {"[UPNP]        ", true},
    {"[AUTO_UPDATE] ", true}, {"[TCP_PATCH]   ", true}, {"[MEDIA_PLAY]  ", true},
    {"[IPC]         ", true}, {"[LUA]         ", true}, {"[SERVICE]     ", true},
    {"[EMULE]       ", true}, {"[QM_IP]       ", true}, {"[QM_INFO]     ", true},
    {"[TASK_MANAGE] ", true}, {"[SOFT_UPDATE] ", true},
};

thread_local std::vector<std::string> t_scopes;

}  // namespace

const char* log_level_name(int level) {
    return level >= 0 && level < log_level_count ? levels[level].name : "";
}

const char* log_category_tag(int category) {
    return category >= 0 && category < log_category_count ? categories[category].name : "";
}

bool log_level_enabled(int level) {
    return level >= 0 && level < log_level_count && levels[level].enabled;
}

bool log_category_enabled(int category) {
    return category >= 0 && category < log_category_count && categories[category].enabled;
}

void core_logger_t::add_sink(log_sink_t* sink) {
    std::unique_lock<std::shared_mutex> guard(sinks_lock_);
    // Duplicates are not filtered: a sink added twice gets each message twice.
    sinks_.push_back(sink);
}

void core_logger_t::remove_sink(log_sink_t* sink) {
    // Waits for running emit calls, so after the return no emit still uses the sink. A sink must
    // not call this from its write methods, as emit holds the lock there.
    std::unique_lock<std::shared_mutex> guard(sinks_lock_);
    sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

std::size_t core_logger_t::sink_count() const {
    std::shared_lock<std::shared_mutex> guard(sinks_lock_);
    return sinks_.size();
}

std::string core_logger_t::format_line(const std::string& message, int category, int level) {
    // The level leads as one character, so level 2 gives "2"; only 0 to 9 yield a digit.
    std::string line(1, static_cast<char>('0' + level));
    line += time_to_string(local_now(), "%H:%M:%S.%f");
    line += log_category_tag(category);
    line += log_scope_path();
    line += message;
    line += "\r\n";
    return line;
}

void core_logger_t::emit(const std::string& message, int category, int level) {
    // Formatted once and before locking, so all sinks get the same line and time.
    const std::string line = format_line(message, category, level);
    const std::string tag = log_category_tag(category);
    const std::string no_source;
    std::shared_lock<std::shared_mutex> guard(sinks_lock_);
    for (log_sink_t* sink : sinks_) {
        sink->write_record(1, level, category, tag, no_source, 0, message);
        sink->write_line(1, line);
    }
}

void push_log_scope(const std::string& name) { t_scopes.push_back(name); }

void pop_log_scope() {
    // A pop without a push is harmless.
    if (!t_scopes.empty()) t_scopes.pop_back();
}

// A copy, so it stays valid when scopes change or another thread uses it.
std::vector<std::string> current_log_scopes() { return t_scopes; }

std::string log_scope_path() { return log_scope_path(t_scopes); }

std::string log_scope_path(const std::vector<std::string>& names) {
    std::string joined;
    bool any = false;
    const std::string* previous = nullptr;
    for (const std::string& name : names) {
        // Adjacent equal names collapse and leading empty ones vanish: "a", "a", "b", "a" gives
        // "[a.b.a]". An empty name after "a" still counts as a part, so "a", "", "b" gives
        // "[a..b]".
        const bool repeat = previous ? name == *previous : name.empty();
        previous = &name;
        if (repeat) continue;
        if (any) joined += '.';
        joined += name;
        any = true;
    }
    return any ? "[" + joined + "]" : std::string();
}

// Both arguments are std types, so argument-dependent lookup does not find this operator; code
// outside Core_Common must bring it into scope.
std::ostream& operator<<(std::ostream& stream, const std::wstring& text) {
    return stream << wide_to_multibyte(text, code_page_ansi);
}

std::ostream& operator<<(std::ostream& stream, const wchar_t* text) {
    return stream << wide_to_multibyte(text);
}

}  // namespace Core_Common
