/*
 * Owns the core's manager and the client that fetches a .torrent, and brings the torrent to the
 * main window as EVT_TORRENT_READY. Bytes already in the package are queued at once; otherwise the
 * fetch decides when the event comes.
 */
#include "app/core_holder.h"

#include "app/app_events.h"
#include "app/app_log.h"
#include "app/core_module_manager.h"
#include "app/ctrl_http_client.h"
#include "app/main_window_access.h"
#include "app/payload_info.h"
#include "app/torrent_content_ref_data.h"

#include <wx/window.h>

CoreHolder::CoreHolder() = default;
CoreHolder::~CoreHolder() = default;

CoreHolder* CoreHolder::create() {
    // The earlier holder goes first, so two never exist side by side.
    destroy();
    auto* holder = new CoreHolder();
    set_instance(holder);
    return holder;
}

void CoreHolder::destroy() { delete instance(); }

void CoreHolder::create_manager(bool debug_mode) {
    // A repeated call keeps the existing manager and ignores the new debug_mode.
    if (!manager_) manager_ = std::make_unique<CoreModuleManager>(debug_mode);
}

void CoreHolder::delete_manager() {
    // A fetch still running is cancelled while the core it runs on exists.
    fetch_client_.reset();
    manager_.reset();
}

void CoreHolder::acquire_torrent(const payload_info_t& package) {
    wxWindow* window = main_window();
    if (window == nullptr) return;
    wxCommandEvent event(EVT_TORRENT_READY, 0);
    if (package.torrent_bytes.empty()) {
        if (!fetch_client_) fetch_client_ = std::make_unique<CtrlHttpClient>();
        app_log(L"Start downloading the torrent file from " + package.torrent_file_url + L".");
        // The controller posts the event when the fetch ends.
        if (fetch_client_->navigate_url(package.torrent_file_url)) return;
        app_log(L"Fail to download the torrent file.");
    } else {
        event.SetRefData(new TorrentContentRefData(package.torrent_bytes));
        app_log(L"Open the torrent file in the resource.");
    }
    // Reached with the bytes attached, or with none when the fetch could not start. The queue
    // takes ownership of what it is given, hence a heap clone of the local event.
    wxQueueEvent(window->GetEventHandler(), event.Clone());
}

void CoreHolder::delete_fetch_client() { fetch_client_.reset(); }
