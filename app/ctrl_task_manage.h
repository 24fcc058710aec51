#pragma once
// The GUI's controller of the one download: configures the download core
// once (listening port, reachability controllers, disk, protocol, rate and
// tracker settings, the service addresses, the listeners), is the task
// manager's callback object, creates the task from the torrent bytes
// (resuming it from its detail file when it can, and checking the data a
// run that ended without saving left on disk), starts and stops it, and
// shuts it down when the window goes.
// One instance at a time; everything runs on the GUI thread.
#include "app/listener_opening.h"
#include "app/torrent_open_look.h"
#include "core/common/singleton.h"
#include "core/taskmanage/interface_task_manage_callback.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Core_TaskManage {
class TaskBasic;
class TaskBitTorrent;
}  // namespace Core_TaskManage

// The program's listening port (0 = none chosen yet): the socket layer's
// configured port.
std::uint16_t listen_port();
// Sets the listening port and stores it as this download's "ListenPort".
void set_listen_port(std::uint16_t port);

class CtrlTaskManage final : public Core_TaskManage::InterfaceTaskManage_Callback,
                       public Core_Common::Singleton<CtrlTaskManage> {
public:
    // Random listening ports are drawn from first_random_port ..
    // first_random_port + random_port_span - 1.
    static constexpr std::uint16_t first_random_port = 7000;
    static constexpr int random_port_span = 20767;
    // Draws of a random port before the last one is taken untested (and its
    // failure reported by open_listeners) instead of looping for ever.
    static constexpr int random_port_attempts = 1000;
    // The upload limit of an ADSL connection, bytes per second.
    static constexpr std::uint32_t adsl_upload_limit = 40960;

    CtrlTaskManage();
    // Leaves the task manager without a callback when it was this object.
    ~CtrlTaskManage();

    // Deletes the existing instance and makes a new one the instance.
    static CtrlTaskManage* create();
    static void destroy();

    // Runs once; later calls do nothing but call `listening` at once.
    // Registers the program with the firewall first. The listeners open on
    // the socket thread: `listening` runs on this thread once they have
    // (their failure reported first), never when the controller goes first.
    void configure_core(std::function<void()> listening = {});
    // Reopens the TCP listener and the UDP socket on the listening port
    // without waiting: once both are open (or failed) the reopening is
    // logged, a UDP port that cannot be opened is reported in a message box,
    // and then `listening` runs, on this thread; reopenings are answered in
    // the order asked.
    void open_listeners(std::function<void()> listening = {});
    // Reopenings of the listeners whose answer has not come yet.
    int listeners_pending() const { return listener_opening_.pending(); }
    // Makes the task from the .torrent bytes, to be saved in folder, and
    // hands it to the task pool (not started). Data in folder that the task
    // has not recorded as its own (a run killed or crashed) is checked at
    // once, so the window shows it before the start. False, leaving no task,
    // for empty input, a second task, or bytes the task cannot load.
    bool create_task(const std::string& torrent_bytes, const std::wstring& folder);
    // The same with what the opening's look found (the info hash, the
    // detail file read): nothing is read from the disk here. What it
    // prepared (the torrent decoded and laid out, the detail file parsed
    // and its file list laid out) the task takes over: none of that work
    // is done on this thread.
    bool create_task(const std::string& torrent_bytes, const std::wstring& folder, opened_torrent_t& opened);
    // False without a task; starts it (saving into folder) unless it runs.
    bool start_task(const std::wstring& folder);
    void stop_task();
    // True without a task; false for a resumed task; else true exactly while
    // nothing of the torrent is present.
    bool is_fresh_download() const;
    // Once configured: stops every task, waits for a running port mapping,
    // deletes the reachability controllers and forgets the task (the pool
    // owns it).
    void shutdown();

    Core_TaskManage::TaskBasic* record() const { return record_; }
    Core_TaskManage::TaskBitTorrent* wrapper() const { return wrapper_; }
    bool configured() const { return configured_; }
    bool resumed() const { return resumed_; }
    // Whether start_task was called: before it, a check of the kept data is
    // no download the user started.
    bool start_requested() const { return start_requested_; }

    // --- InterfaceTaskManage_Callback ---------------------------------------
    // The download finished: the main window handles EVT_TASK_FINISHED now.
    void on_task_changed(Core_TaskManage::TaskBasic* task) override;
    // Automatic starts are never blocked.
    bool is_auto_start_blocked() override { return false; }
    void on_all_downloads_done() override {}
    void on_no_task_running() override {}
    void on_hash_check_finished(Core_TaskManage::TaskBasic*) override {}
    // A fault of the disk stopped the download: logged, and queued to the
    // main window, which tells the user and offers Download Now! again.
    void on_file_error(Core_TaskManage::TaskBasic* task, const Core_BitTorrent::disk_fault_t& fault) override;
    void on_task_started(Core_TaskManage::TaskBasic*) override {}
    void on_task_hashing(Core_TaskManage::TaskBasic*) override {}
    void on_task_moving(Core_TaskManage::TaskBasic*) override {}
    void on_task_stopped(Core_TaskManage::TaskBasic*) override {}
    void on_task_stopping(Core_TaskManage::TaskBasic*) override {}
    void on_task_queued(Core_TaskManage::TaskBasic*) override {}
    void on_task_dequeued(Core_TaskManage::TaskBasic*) override {}
    void on_torrent_fetched(Core_TaskManage::TaskBasic*) override {}
    void on_piece_notice(const Core_TaskManage::TaskBasic*) override {}
    void on_disk_full(const Core_TaskManage::TaskBasic*) override {}
    void on_task_auto_stopped(Core_TaskManage::TaskBasic*) override {}
    void on_selection_finished(Core_TaskManage::TaskBasic*) override {}
    void on_selection_reopened(Core_TaskManage::TaskBasic*) override {}
    void on_task_start_notice(Core_TaskManage::TaskBasic*) override {}
    void on_task_list_save_failed(const std::wstring&) override {}
    std::uint32_t post_sort_key(Core_TaskManage::TaskBasic*) override { return 0; }
    std::uint32_t snapshot_sort_key(Core_TaskManage::TaskBasic*) override { return 0; }
    bool query_task_flag(const Core_Common::sha1_hash_t&) override { return false; }
    void on_selection_complete(Core_TaskManage::TaskBasic*) override {}

private:
    void choose_random_port();
    void configure_bittorrent();
    void configure_services();

    Core_TaskManage::TaskBasic* record_ = nullptr;
    Core_TaskManage::TaskBitTorrent* wrapper_ = nullptr;
    ListenerOpening listener_opening_;
    bool configured_ = false;
    bool resumed_ = false;
    bool start_requested_ = false;
};
