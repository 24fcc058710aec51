/*
 * Plays the part of the task controller for the main window, with no core or download behind it.
 * The test sets the answers, the window makes its calls, and the test then reads what was
 * recorded. The calls also move shared state as a task would: creating it decides whether a status
 * can be read, and starting or stopping it changes what later status reads report as running.
 */
#pragma once
// A main-window handler for tests: records what the window asked for and
// answers from fields the test sets.
#include "app/main_frame_handler.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv_test {

class FakeMainFrameHandler : public MainFrameHandler {
public:
    // Every call, by name, in order.
    std::vector<std::string> calls;
    // Matches whole names. Plain queries are not recorded, so count("read_task_status") stays 0
    // however often the status is read; status_reads serves for that one.
    int count(const std::string& name) const {
        int n = 0;
        for (const std::string& c : calls) n += c == name ? 1 : 0;
        return n;
    }

    // Answers.
    bool create_result = true;
    bool start_result = true;
    bool fresh = true;
    // Set before create_task, this lasts only until that call, which overwrites it with
    // create_result.
    bool has_status = false;
    // Counts only the reads that were given a status; refused ones leave it as it is.
    int status_reads = 0;
    Core_BitTorrent::task_status_t status;
    // With a core to watch, the window's watcher of its pumps (empty: none).
    bool core_watchable = false;
    std::function<void()> core_watcher;
    bool running = false;
    bool unfinished = false;
    exit_answer_t exit_answer;
    std::vector<std::wstring> files;
    std::wstring save_path;
    // What the files still need of their volume; by default all they ask.
    std::uint64_t to_allocate = UINT64_MAX;
    std::wstring allocation_folder;

    // Arguments seen.
    std::uint16_t listen_port = 0;
    std::string created_bytes;
    std::wstring created_folder;
    opened_torrent_t created_with;
    std::wstring started_folder;

    void acquire_torrent() override { calls.push_back("acquire_torrent"); }
    void cancel_torrent_fetch() override { calls.push_back("cancel_torrent_fetch"); }
    void set_listen_port(std::uint16_t port) override {
        calls.push_back("set_listen_port");
        listen_port = port;
    }
    // The listeners "open" at once.
    void open_task_controller(std::function<void()> listening) override {
        calls.push_back("open_task_controller");
        // Runs before this call returns, so whatever the window does in it is recorded right after
        // "open_task_controller". An empty function must be skipped, since calling it would throw.
        if (listening) listening();
    }
    bool create_task(const std::string& bytes, const std::wstring& folder, opened_torrent_t& opened) override {
        calls.push_back("create_task");
        created_bytes = bytes;
        created_folder = folder;
        created_with = opened;
        has_status = create_result;
        return create_result;
    }
    bool start_task(const std::wstring& folder) override {
        calls.push_back("start_task");
        started_folder = folder;
        // A refused start leaves running as it was instead of clearing it.
        if (start_result) running = true;
        return start_result;
    }
    void stop_task() override {
        calls.push_back("stop_task");
        running = false;
    }
    bool is_fresh_download() override { return fresh; }
    bool read_task_status(Core_BitTorrent::task_status_t& out, bool& out_running) override {
        // Both outputs stay untouched on this path.
        if (!has_status) return false;
        ++status_reads;
        out = status;
        out_running = running;
        return true;
    }
    bool watch_core_activity(std::function<void()> on_activity) override {
        if (!core_watchable) return false;
        // An empty function takes the watcher away and still returns true.
        core_watcher = std::move(on_activity);
        return true;
    }
    bool task_unfinished() override { return unfinished; }
    bool task_running() override { return running; }
    void clear_task_files() override { calls.push_back("clear_task_files"); }
    std::function<std::uint64_t()> bytes_to_allocate(const std::wstring& folder) override {
        allocation_folder = folder;
        // The function carries its own copy of the number, so it can run later or on another
        // thread without touching the handler; changing to_allocate affects only functions handed
        // out afterwards.
        return [value = to_allocate] { return value; };
    }
    std::vector<std::wstring> task_file_paths() override { return files; }
    std::wstring task_save_path() override { return save_path; }
    void close_task_controller() override { calls.push_back("close_task_controller"); }
    void restart_reachability_check() override { calls.push_back("restart_reachability_check"); }
    void cancel_reachability_check() override { calls.push_back("cancel_reachability_check"); }
    void show_options_dialog(wxWindow*) override { calls.push_back("show_options_dialog"); }
    void show_about_dialog(wxWindow*) override { calls.push_back("show_about_dialog"); }
    exit_answer_t show_exit_reminder(wxWindow*) override {
        calls.push_back("show_exit_reminder");
        return exit_answer;
    }
};

}  // namespace qv_test
