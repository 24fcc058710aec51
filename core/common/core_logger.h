#pragma once
// The core's diagnostic log: levels, categories, sinks and the per-thread
// scope path. InterfaceLog (core/common/interface_log.h) owns the process's
// logger and filters on the core's debug switch; this file holds the logger
// itself, which formats a line and hands it to every registered sink.
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

namespace Core_Common {

enum log_level_enum : int {
    log_level_normal = 0,
    log_level_debug = 1,
    log_level_warning = 2,
    log_level_error = 3,
};

enum log_category_enum : int {
    log_core = 0, log_gui, log_socket_tcp, log_socket_udp, log_socket_arp, log_wire,
    log_wire_proxy, log_udp2tcp, log_http_client, log_http_server, log_p2sp_udp, log_ftp_client,
    log_multi_dl, log_qmsp_client, log_qmsp_server, log_p2sp_client, log_p2sp_server,
    log_bt_tracker, log_bt_task, log_bt_message, log_bt_peers, log_qm_stream, log_dht, log_upnp,
    log_auto_update, log_tcp_patch, log_media_play, log_ipc, log_lua, log_service, log_emule,
    log_qm_ip, log_qm_info, log_task_manage, log_soft_update,
};

constexpr int log_level_count = 4;
constexpr int log_category_count = 35;

// The 12-character level name ("[DEBUG]     ") and the 14-character category
// tag ("[BT_TASK]     "); "" for an index out of range.
const char* log_level_name(int level);
const char* log_category_tag(int category);

// The fixed enable flags (all on); false for an index out of range.
bool log_level_enabled(int level);
bool log_category_enabled(int category);

// Receives finished lines. Called from any thread that logs, possibly from
// several at once.
class log_sink_t {
public:
    virtual ~log_sink_t() = default;
    // `kind` is always 1.
    virtual void write_line(int kind, const std::string& line) = 0;
    // `kind` is always 1, `source` always empty and `value` always 0.
    virtual void write_record(int kind, int level, int category, const std::string& tag,
                              const std::string& source, int value,
                              const std::string& message) = 0;
};

class core_logger_t {
public:
    // Sinks are not owned. Change the list only while no thread logs.
    void add_sink(log_sink_t* sink);
    void remove_sink(log_sink_t* sink);
    std::size_t sink_count() const;

    // Formats one line and hands it to every sink in registration order
    // (write_record, then write_line). The level and category must be valid.
    void emit(const std::string& message, int category, int level);

    // Level digit, local time "%H:%M:%S.000000", category tag, the calling
    // thread's scope path, the message and "\r\n".
    static std::string format_line(const std::string& message, int category, int level);

private:
    mutable std::shared_mutex sinks_lock_;
    std::vector<log_sink_t*> sinks_;
};

// The calling thread's stack of scope names, bottom first; it lives as long
// as the thread.
void push_log_scope(const std::string& name);
void pop_log_scope();  // does nothing on an empty stack
std::vector<std::string> current_log_scopes();

// "[A.B.C]" from the calling thread's stack: a name equal to the one below it
// (the bottom name is compared with "") is left out; "" when nothing is left.
std::string log_scope_path();
std::string log_scope_path(const std::vector<std::string>& names);

// Names a scope of the calling thread for the lifetime of the object.
class log_scope {
public:
    explicit log_scope(const std::string& name) { push_log_scope(name); }
    ~log_scope() { pop_log_scope(); }
    log_scope(const log_scope&) = delete;
    log_scope& operator=(const log_scope&) = delete;
};

// Writes wide text into a narrow stream through the ANSI code page.
std::ostream& operator<<(std::ostream& stream, const std::wstring& text);
std::ostream& operator<<(std::ostream& stream, const wchar_t* text);

}  // namespace Core_Common
