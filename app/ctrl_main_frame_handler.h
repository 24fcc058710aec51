#pragma once
// What the program's main window asks of the rest of the program, served by
// the real parts: the module holder's torrent fetch, the task controller and
// its task record, the reachability controllers and the window's dialogs.
#include "app/main_frame_handler.h"
#include "app/payload_info.h"
#include "core/bittorrent/task/task_info.h"
#include "core/common/path.h"

class CtrlMainFrameHandler final : public MainFrameHandler {
public:
    explicit CtrlMainFrameHandler(const payload_info_t& package);

    void acquire_torrent() override;
    void cancel_torrent_fetch() override;

    void set_listen_port(std::uint16_t port) override;
    void open_task_controller(std::function<void()> listening) override;
    bool create_task(const std::string& torrent_bytes, const std::wstring& folder,
                     opened_torrent_t& opened) override;
    bool start_task(const std::wstring& folder) override;
    void stop_task() override;
    bool is_fresh_download() override;
    bool read_task_status(Core_BitTorrent::task_status_t& status, bool& running) override;
    bool watch_core_activity(std::function<void()> on_activity) override;
    bool task_unfinished() override;
    bool task_running() override;
    void clear_task_files() override;
    std::function<std::uint64_t()> bytes_to_allocate(const std::wstring& folder) override;
    std::vector<std::wstring> task_file_paths() override;
    std::wstring task_save_path() override;
    void close_task_controller() override;

    void restart_reachability_check() override;
    void cancel_reachability_check() override;

    void show_options_dialog(wxWindow* parent) override;
    void show_about_dialog(wxWindow* parent) override;
    exit_answer_t show_exit_reminder(wxWindow* parent) override;

private:
    // Where the task's files lie when it saves into save_folder.
    static Core_Common::path_t data_folder_in(const Core_BitTorrent::task_info_t& info,
                                              const std::wstring& save_folder);

    payload_info_t package_;
};
