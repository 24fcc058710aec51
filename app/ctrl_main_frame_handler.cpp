/*
 * Carries out the main window's requests by passing them on to CoreHolder, for the torrent fetch
 * and the module host, and to CtrlTaskManage, for the download task. Instances are looked up again
 * at each call, and a missing one gives a default answer such as false, an empty list or zero
 * bytes. open_task_controller has to come before create_task and start_task, and
 * close_task_controller ends that sequence. Queries about the task go through task_record and
 * task_engine.
 */
#include "app/ctrl_main_frame_handler.h"

#include "app/about_dlg.h"
#include "app/allocation_need.h"
#include "app/app_log.h"
#include "app/core_holder.h"
#include "app/core_module_manager.h"
#include "app/ctrl_nat_ip_callback.h"
#include "app/ctrl_qmip_client_callback.h"
#include "app/ctrl_task_manage.h"
#include "app/dialog_exit_reminder.h"
#include "app/dialog_options.h"
#include "app/language_table.h"
#include "app/web_links.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/bittorrent/task/task_info.h"
#include "core/taskmanage/task_basic.h"
#include "core/common/path.h"
#include "core/taskmanage/task_bit_torrent.h"

#include <wx/dialog.h>

namespace {

// The task record and its engine object while both exist.
Core_TaskManage::TaskBasic* task_record() {
    CtrlTaskManage* controller = CtrlTaskManage::instance();
    return controller != nullptr && controller->wrapper() != nullptr ? controller->record() : nullptr;
}

// Tests the same two pointers as task_record, so when this gives an engine, task_record() gives a
// record too; read_task_status relies on that and does not check the record again.
Core_TaskManage::TaskBitTorrent* task_engine() {
    CtrlTaskManage* controller = CtrlTaskManage::instance();
    return controller != nullptr && controller->record() != nullptr ? controller->wrapper() : nullptr;
}

// The dialogs' fixed size.
const wxSize dialog_size(400, 300);

}  // namespace

CtrlMainFrameHandler::CtrlMainFrameHandler(const payload_info_t& package) : package_(package) {}

void CtrlMainFrameHandler::acquire_torrent() {
    if (CoreHolder* holder = CoreHolder::instance()) holder->acquire_torrent(package_);
}

void CtrlMainFrameHandler::cancel_torrent_fetch() {
    if (CoreHolder* holder = CoreHolder::instance()) holder->delete_fetch_client();
}

// The leading :: picks the free function; without it the method would call itself. The same holds
// for the two reachability methods below.
void CtrlMainFrameHandler::set_listen_port(std::uint16_t port) { ::set_listen_port(port); }

void CtrlMainFrameHandler::open_task_controller(std::function<void()> listening) {
    CtrlTaskManage::create()->configure_core(std::move(listening));
}

bool CtrlMainFrameHandler::create_task(const std::string& torrent_bytes, const std::wstring& folder,
                                       opened_torrent_t& opened) {
    CtrlTaskManage* controller = CtrlTaskManage::instance();
    return controller != nullptr && controller->create_task(torrent_bytes, folder, opened);
}

bool CtrlMainFrameHandler::start_task(const std::wstring& folder) {
    CtrlTaskManage* controller = CtrlTaskManage::instance();
    return controller != nullptr && controller->start_task(folder);
}

void CtrlMainFrameHandler::stop_task() {
    if (CtrlTaskManage* controller = CtrlTaskManage::instance()) controller->stop_task();
}

bool CtrlMainFrameHandler::is_fresh_download() {
    CtrlTaskManage* controller = CtrlTaskManage::instance();
    // No controller counts as a fresh download, whereas task_running and task_unfinished answer
    // false then.
    return controller == nullptr || controller->is_fresh_download();
}

bool CtrlMainFrameHandler::read_task_status(Core_BitTorrent::task_status_t& status, bool& running) {
    Core_TaskManage::TaskBitTorrent* engine = task_engine();
    // On false neither output has been written, so the caller must look at the result first.
    if (engine == nullptr || !engine->has_engine()) return false;
    engine->get_statistics(status);
    running = task_record()->is_running();
    return true;
}

bool CtrlMainFrameHandler::watch_core_activity(std::function<void()> on_activity) {
    CoreHolder* holder = CoreHolder::instance();
    CoreModuleManager* manager = holder ? holder->manager() : nullptr;
    if (!manager) return false;
    // The manager holds a single observer, so this replaces the one set before, and an empty
    // function removes it. It runs at the end of every core tick for as long as the manager keeps
    // it, so whatever it captures must live that long.
    manager->set_tick_observer(std::move(on_activity));
    return true;
}

bool CtrlMainFrameHandler::task_unfinished() {
    Core_TaskManage::TaskBasic* record = task_record();
    const CtrlTaskManage* controller = CtrlTaskManage::instance();
    // A task that was created but never asked to start is not unfinished in this sense, nor is one
    // that was stopped or is complete.
    return record != nullptr && controller != nullptr && controller->start_requested() && !record->is_stopped() &&
           !record->is_finished();
}

bool CtrlMainFrameHandler::task_running() {
    Core_TaskManage::TaskBasic* record = task_record();
    return record != nullptr && record->is_running();
}

// Works in a fixed order: stop the task and wait for that, make sure it did stop, make sure it is
// not complete, finish its queued work, and only then delete. Each early return leaves the files
// in place.
void CtrlMainFrameHandler::clear_task_files() {
    Core_TaskManage::TaskBitTorrent* engine = task_engine();
    if (engine == nullptr) return;
    engine->create_task();
    engine->stop();
    // The program ends: the stop's files are done before they are cleared.
    engine->finish_stopping();
    if (!engine->has_metadata()) return;
    if (engine->get_state() != Core_BitTorrent::task_state_stop) {
        app_log(L"The download did not stop; its files are kept.");
        return;
    }
    // The reminder asked about an unfinished download: one that completed
    // while it was open is the user's finished data, never cleared.
    Core_BitTorrent::task_status_t status;
    engine->get_task_status(status);
    // Progress reaches 1000 at completion: 999 still goes on to the deletion, 1000 keeps the
    // files.
    if (status.progress >= 1000) {
        app_log(L"The download completed while the exit reminder was open; its files are kept.");
        return;
    }
    // With work of the task still queued on the storage thread (a save of
    // its detail file) the files would go there after it, past this answer,
    // a failure told to the task's log alone. The program ends (the storage
    // thread stops right after), so that work is done now, waiting for it:
    // the files go here, and the answer is what happened to them.
    engine->finish_queued_work();
    if (!engine->delete_files(true, true, true))
        app_log(L"Some files of the download could not be deleted; the task's log names them.");
}

// The file list is read from the engine now, while the counting waits until the returned function
// is called. That function owns its list and folder and holds no pointer to the engine or to this
// object.
std::function<std::uint64_t()> CtrlMainFrameHandler::bytes_to_allocate(const std::wstring& folder) {
    Core_TaskManage::TaskBitTorrent* engine = task_engine();
    // A function that returns zero, not an empty std::function, which would throw when called.
    if (engine == nullptr || !engine->has_engine()) return [] { return std::uint64_t{0}; };
    Core_BitTorrent::task_info_t info;
    engine->get_task_info(info);
    std::vector<Core_BitTorrent::task_file_t> files;
    engine->get_file_list(files);
    // The folder comes from the caller and not from info.save_folder, so the need can be worked
    // out for a folder other than the task's own.
    return [files = std::move(files), data_folder = Core_Common::path_native_string(data_folder_in(info, folder))] {
        return bytes_still_to_allocate(files, data_folder);
    };
}

Core_Common::path_t CtrlMainFrameHandler::data_folder_in(const Core_BitTorrent::task_info_t& info,
                                                         const std::wstring& save_folder) {
    // A single file is stored as folder/name itself, the files of a larger
    // torrent under folder/name.
    const Core_Common::path_t folder = Core_Common::to_path(save_folder);
    // With the save folder /d and the save name Set, the file a/b.bin of a larger torrent belongs
    // at /d/Set/a/b.bin; a single file b.bin gets /d here and ends up at /d/b.bin once its
    // relative path is joined.
    return info.stand_alone != 0 ? folder : Core_Common::path_join(folder, Core_Common::to_path(info.save_name));
}

std::vector<std::wstring> CtrlMainFrameHandler::task_file_paths() {
    std::vector<std::wstring> paths;
    Core_TaskManage::TaskBitTorrent* engine = task_engine();
    if (engine == nullptr || !engine->has_engine()) return paths;
    Core_BitTorrent::task_info_t info;
    engine->get_task_info(info);
    // Uses the folder the task itself reports, unlike bytes_to_allocate. The paths are only put
    // together; nothing here looks at whether the files exist.
    const Core_Common::path_t data_folder = data_folder_in(info, info.save_folder);
    std::vector<Core_BitTorrent::task_file_t> files;
    engine->get_file_list(files);
    for (const Core_BitTorrent::task_file_t& file : files) {
        paths.push_back(Core_Common::path_native_string(
            Core_Common::path_join(data_folder, Core_Common::to_path(file.relative_path))));
    }
    return paths;
}

std::wstring CtrlMainFrameHandler::task_save_path() {
    Core_TaskManage::TaskBitTorrent* engine = task_engine();
    if (engine == nullptr || !engine->has_engine()) return std::wstring();
    Core_BitTorrent::task_info_t info;
    engine->get_task_info(info);
    return info.save_folder;
}

void CtrlMainFrameHandler::close_task_controller() {
    // shutdown needs the live controller, so it comes before destroy.
    if (CtrlTaskManage* controller = CtrlTaskManage::instance()) controller->shutdown();
    CtrlTaskManage::destroy();
}

void CtrlMainFrameHandler::restart_reachability_check() { ::restart_reachability_check(); }

void CtrlMainFrameHandler::cancel_reachability_check() { ::cancel_reachability_check(); }

void CtrlMainFrameHandler::show_options_dialog(wxWindow* parent) {
    // The callback captures nothing and looks both watchers up when it runs, so either may be
    // absent by then; each step is skipped without its object.
    DialogOptions dialog(parent, language_text(L"Option_Title"), dialog_size, get_web_link(0), [] {
        // A new port is mapped again and checked again.
        if (CtrlNatIpCallBack* watcher = CtrlNatIpCallBack::instance()) watcher->do_check_port();
        if (CtrlQMIPClientCallBack::instance() != nullptr) ::restart_reachability_check();
    });
    dialog.ShowModal();
}

void CtrlMainFrameHandler::show_about_dialog(wxWindow* parent) {
    AboutDlg dialog(parent, language_text(L"About_Title"), dialog_size);
    dialog.ShowModal();
}

MainFrameHandler::exit_answer_t CtrlMainFrameHandler::show_exit_reminder(wxWindow* parent) {
    DialogExitReminder dialog(parent, language_text(L"ExitReminder_Title"));
    dialog.Raise();
    exit_answer_t answer;
    // ShowModal runs an event loop of its own, so the core keeps ticking and the download can
    // complete before the user answers; clear_task_files checks for that.
    answer.ok = dialog.ShowModal() == wxID_OK;
    // Copied whichever way the dialog was closed, so it means something only together with ok.
    answer.keep_data = dialog.keep_data;
    return answer;
}
