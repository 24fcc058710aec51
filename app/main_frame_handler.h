#pragma once
// What the main window asks of the rest of the program: the torrent fetch,
// the task controller, the reachability check and the dialogs. The window
// holds one handler for its life; tests give it a fake.
#include "app/torrent_open_look.h"
#include "core/bittorrent/task/task_status.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class wxWindow;

class MainFrameHandler {
public:
    virtual ~MainFrameHandler() = default;

    // Torrent fetch ---------------------------------------------------------
    // Gets the .torrent of the package and posts EVT_TORRENT_READY to the
    // window, at once or when a fetch ends.
    virtual void acquire_torrent() = 0;
    // Drops a fetch still running; no event arrives afterwards.
    virtual void cancel_torrent_fetch() = 0;

    // Task controller -------------------------------------------------------
    // The program's listening port (0: none yet), kept as the download's
    // "ListenPort".
    virtual void set_listen_port(std::uint16_t port) = 0;
    // Makes a new task controller (deleting an old one) and configures the
    // core through it; `listening` runs on the GUI thread once its listeners
    // are open (never when the controller goes first).
    virtual void open_task_controller(std::function<void()> listening) = 0;
    // Creates the task from the torrent bytes, saving into folder, with what
    // the opening's look found (its info hash, its detail file) and
    // prepared (the torrent decoded and laid out, the detail file parsed),
    // which the task takes over; not started. Reads nothing from the disk.
    virtual bool create_task(const std::string& torrent_bytes, const std::wstring& folder,
                             opened_torrent_t& opened) = 0;
    virtual bool start_task(const std::wstring& folder) = 0;
    // Stops the task unless it is stopped already.
    virtual void stop_task() = 0;
    // Nothing was downloaded yet and the task was not resumed.
    virtual bool is_fresh_download() = 0;
    // The task's status snapshot and whether it runs; false while there is
    // no task with a loaded engine.
    virtual bool read_task_status(Core_BitTorrent::task_status_t& status, bool& running) = 0;
    // Calls on_activity on the GUI thread after every pump of the core from
    // now on, until called again (an empty function: no more calls). Every
    // change of the task's status happens in such a pump, so a reader can
    // wait for one instead of polling. False, calling nothing, when there is
    // no core to watch.
    virtual bool watch_core_activity(std::function<void()> on_activity) = 0;
    // A task exists and is neither stopped nor finished.
    virtual bool task_unfinished() = 0;
    virtual bool task_running() = 0;
    // Stops the task's engine (loading it first) and, when it has its
    // metadata, deletes every downloaded file, the empty ones and its detail
    // and .torrent files.
    virtual void clear_task_files() = 0;
    // What the task's files still need of their volume when saved into
    // folder: their length less what is allocated for them there already
    // (bytes_still_to_allocate); 0 without a task. The task's files are
    // taken now; the look at the disk is the returned work, for any thread.
    virtual std::function<std::uint64_t()> bytes_to_allocate(const std::wstring& folder) = 0;
    // The paths of the task's files in order, and its save path.
    virtual std::vector<std::wstring> task_file_paths() = 0;
    virtual std::wstring task_save_path() = 0;
    // Shuts the task controller down and deletes it.
    virtual void close_task_controller() = 0;

    // Reachability ----------------------------------------------------------
    // Runs the reachability check again with its retry delay reset.
    virtual void restart_reachability_check() = 0;
    // Cancels a running check and shows "unknown".
    virtual void cancel_reachability_check() = 0;

    // Dialogs ---------------------------------------------------------------
    virtual void show_options_dialog(wxWindow* parent) = 0;
    virtual void show_about_dialog(wxWindow* parent) = 0;
    struct exit_answer_t {
        bool ok = false;         // anything else keeps the window
        bool keep_data = true;   // false: clear the downloaded files
    };
    // The exit reminder, modal and brought to the foreground.
    virtual exit_answer_t show_exit_reminder(wxWindow* parent) = 0;
};
