#include "app/ctrl_task_manage.h"

#include "app/app_events.h"
#include "app/app_log.h"
#include "app/ctrl_nat_ip_callback.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_setting.h"
#include "app/language_table.h"
#include "app/message_box.h"
#include "app/main_window_access.h"
#include "app/settings_folders.h"
#include "app/torrent_info_hash.h"
#include "core/bittorrent/base/disk_fault.h"
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/pieces/piece_cache_buffer.h"
#include "core/common/bencode.h"
#include "core/common/file_system.h"
#include "core/common/path.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "core/common/system_info.h"
#include "core/network/interface_socket.h"
#include "core/network/ip_detector.h"
#include "core/network/qmip_client_impl.h"
#include "core/network/upnp_manage.h"
#include "core/network/wire_counters.h"
#include "core/services/p2sp_service_table.h"
#include "core/services/tracker_settings.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"

#include <wx/window.h>

#include <cstdlib>
#include <memory>

using Core_TaskManage::TaskBasic;

namespace {

// The maker's service at "host:port". QUILLMAR_SERVICE_HOST, when set,
// replaces every such host (the port stays, unless the replacement names
// one as "host:port"), so that a test or a private installation can point
// the program's services at a machine of its own.
std::string maker_service(const std::string& host, std::uint16_t port) {
    const char* replacement = std::getenv("QUILLMAR_SERVICE_HOST");
    if (!replacement || !*replacement) return host + ":" + std::to_string(port);
    const std::string text = replacement;
    return text.find(':') != std::string::npos ? text : text + ":" + std::to_string(port);
}

}  // namespace

std::uint16_t listen_port() { return Core_Socket::configured_listen_port(); }

void set_listen_port(std::uint16_t port) {
    Core_Socket::set_configured_listen_port(port);
    if (CtrlTaskSetting* settings = CtrlTaskSetting::instance()) {
        settings->set_int64(CtrlTaskSetting::key_listen_port, port);
    }
}

CtrlTaskManage::CtrlTaskManage() = default;

CtrlTaskManage::~CtrlTaskManage() {
    // Posted reports check the registration when they run, so none reaches
    // this object once it is gone.
    if (Core_TaskManage::task_manage_callback() == this) Core_TaskManage::set_task_manage_callback(nullptr);
    // The reachability controllers use the core's timers: they never outlive
    // the controller that made them.
    if (configured_) CtrlNatIpCallBack::destroy();
}

CtrlTaskManage* CtrlTaskManage::create() {
    destroy();
    auto* controller = new CtrlTaskManage();
    set_instance(controller);
    return controller;
}

void CtrlTaskManage::destroy() { delete instance(); }

void CtrlTaskManage::choose_random_port() {
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < random_port_attempts; ++attempt) {
        port = static_cast<std::uint16_t>(Core_Common::thread_rand() % random_port_span + first_random_port);
        if (Core_Socket::is_tcp_port_free(port)) break;
    }
    // When no drawn port was free the last one is kept: opening the listeners
    // then reports it instead of the start-up hanging.
    set_listen_port(port);
}

void CtrlTaskManage::configure_bittorrent() {
    Core_BitTorrent::bt_global_context_t* context = Core_BitTorrent::global_context();
    if (context == nullptr) return;

    Core_BitTorrent::bt_disk_options_t& disk = context->disk;
    disk.buffered_io = false;
    disk.read_cache = true;
    disk.verify_writes = false;
    disk.cache_min_mib = 6;
    disk.cache_max_mib = 50;
    disk.evict_idle = 1;
    disk.memory_reserve_mib = 50;
    disk.write_stop_mib = 50;
    disk.write_resume_mib = 10;
    std::unique_ptr<Core_BitTorrent::PieceCacheBuffer> unused;
    Core_BitTorrent::update_piece_cache_limit(0, Core_BitTorrent::PieceCache::settings_rank, unused);

    context->keep_files = false;
    context->unfinished_suffix = true;  // unfinished files carry ".qm!"
    context->hash_check_below_normal = true;
    context->verify_after_download = false;
    context->hash_check_existing = true;
    context->mark_downloaded_files = true;
    context->ask_before_hash = false;

    Core_BitTorrent::bt_options_t options;  // the module's defaults
    // A mode outside 0 to 3 in a hand-edited settings file keeps the default.
    const CtrlSettings* settings = CtrlSettings::instance();
    const std::int64_t encryption =
        settings ? settings->get_int64(CtrlSettings::key_encryption) : CtrlSettings::default_encryption;
    options.encryption =
        static_cast<std::int32_t>(encryption >= 0 && encryption <= 3 ? encryption : CtrlSettings::default_encryption);
    options.encryption_out = 0;
    options.p2sp_source_kinds = 0;
    options.peer_filter = 0;
    options.sequential_download = false;
    options.choke_switch_a = false;
    options.choke_switch_b = false;
    options.choke_switch_c = true;
    options.choke_switch_d = false;
    options.no_choke_round = true;  // every peer is unchoked at connect
    options.passive = false;
    options.reserved_a = false;
    options.mirror_query = true;
    options.p2sp_enabled = true;
    options.reserved_b = false;
    options.torrent_share_query = false;
    options.reserved_c = false;
    options.use_alt_peer_id = false;
    options.slow_peer_seconds = 60;
    options.slow_peer_bytes = 1024;
    options.pool_limit = 0;
    options.upload_rate_max = 0;
    options.upload_rate_min = 0;
    options.refused_clients_text.clear();
    context->bt = options;
    Core_BitTorrent::set_refused_clients(*context, context->bt.refused_clients_text);
}

void CtrlTaskManage::configure_services() {
    if (auto* tracker = Core_TrackerClient::TrackerSettings::instance()) {
        tracker->options = Core_TrackerClient::tracker_options_t{};
        tracker->options.p2pcache_enabled = false;
        tracker->options.group_tracker_enabled = true;
        tracker->options.always_alternate_peer_id = false;
        tracker->options.user_agent.clear();
        tracker->p2pcache_supported = false;
    }

    using namespace Core_P2SPClient;
    set_p2sp_servers(p2sp_list_mirror_query, {maker_service("mirror-query.quillmar.net", 8080)});
    set_p2sp_servers(p2sp_list_mirror_submit, {maker_service("mirror-submit.quillmar.net", 8080)});
    set_p2sp_servers(p2sp_list_mirror_file, {maker_service("mirror-file.quillmar.net", 8080)});
    set_p2sp_servers(p2sp_list_user_mirror, {maker_service("user-mirror.quillmar.net", 8080)});
    set_p2sp_servers(p2sp_list_http_share, {maker_service("user-mirror.quillmar.net", 8080)});
    Core_QMIPClient::set_server_list({maker_service("ip-helper.quillmar.net", Core_QMIPClient::qmip_default_port)});
}

void CtrlTaskManage::configure_core(std::function<void()> listening) {
    if (configured_) {
        if (listening) listening();
        return;
    }

    const Core_Common::path_t program = Core_Common::get_module_path();
    Core_UPNP::add_firewall_exception(Core_Common::path_file_name(program), Core_Common::path_native_string(program));

    if (listen_port() == 0) choose_random_port();

    CtrlNatIpCallBack::create();

    configure_bittorrent();

    const CtrlSettings* settings = CtrlSettings::instance();
    const std::int64_t connection_type = settings ? settings->get_int64(CtrlSettings::key_connection_type) : 0;
    const std::int64_t download_speed = settings ? settings->get_int64(CtrlSettings::key_download_speed) : 0;
    const std::uint32_t limits[2] = {connection_type == 1 ? adsl_upload_limit : 0u,
                                     static_cast<std::uint32_t>(download_speed)};
    Core_Wire::set_global_limits(limits);

    configure_services();

    Core_TaskManage::set_task_manage_callback(this);
    open_listeners(std::move(listening));
    configured_ = true;
}

void CtrlTaskManage::open_listeners(std::function<void()> listening) {
    const std::uint16_t port = listen_port();
    listener_opening_.reopen(port, [port, listening = std::move(listening)](bool udp_open) {
        app_log(L"Start to listen port " + std::to_wstring(port) + L".");
        if (!udp_open) {
            const std::wstring text = Core_Common::replace_all_copy(language_text(L"Prompt_CanNotListenPort"),
                                                                    L"${PORT_NUM}", std::to_wstring(port));
            show_message_box(wxString(text), "QuillmarVuru", wxOK | wxICON_EXCLAMATION | wxCENTRE);
        }
        if (listening) listening();
    });
}

bool CtrlTaskManage::create_task(const std::string& torrent_bytes, const std::wstring& folder) {
    auto torrent = std::make_shared<Core_Common::bencode_tree_t>();
    if (!torrent->parse(torrent_bytes.data(), torrent_bytes.size())) torrent.reset();
    const std::wstring info_hash = torrent ? torrent_info_hash_text(*torrent) : std::wstring();
    opened_torrent_t opened = TorrentOpenLook::task_files_of(
        std::move(torrent), info_hash, Core_Common::path_native_string(Core_Common::to_path(folder)));
    return create_task(torrent_bytes, folder, opened);
}

bool CtrlTaskManage::create_task(const std::string& torrent_bytes, const std::wstring& folder,
                                 opened_torrent_t& opened) {
    if (torrent_bytes.empty() || folder.empty() || record_ != nullptr || wrapper_ != nullptr) return false;

    auto record = std::make_unique<TaskBasic>(Core_TaskManage::task_type_bittorrent);
    Core_TaskManage::TaskBitTorrent* task = record->torrent;
    if (task == nullptr) return false;
    task->create_task();
    // The look decoded these bytes: neither this load nor the task's
    // starts and checks decode them again on this thread.
    task->set_torrent_data(torrent_bytes, opened.torrent.tree);

    const Core_Common::path_t detail_file = download_file_path(opened.info_hash, L"_detail.xml");
    task->set_detail_file_path(Core_Common::path_native_string(detail_file));

    // A detail file that did not parse ahead is parsed here, to fail as it
    // would have.
    bool resumed = false;
    if (!Core_Common::path_is_empty(detail_file) && opened.detail_found &&
        (opened.detail.root ? task->task_detail_file_load_parsed(opened.detail)
                            : task->task_detail_file_load_from(opened.detail_bytes))) {
        resumed = true;
    } else if (!task->load_torrent_from(opened.torrent)) {
        task->destroy_task();
        return false;
    }

    Core_BitTorrent::task_info_t info;
    task->get_task_info(info);
    const std::wstring name = TorrentOpenLook::save_name_of(info.torrent_name);
    // The look placed the files in the folder it offered: given that one,
    // the task keeps their paths, else it places them here.
    task->set_save_path(
        Core_BitTorrent::task_save_path_t{Core_Common::path_native_string(Core_Common::to_path(folder)), name, false});

    // A refused task stays ours to delete.
    if (!Core_TaskManage::add_task(record.get())) return false;
    record_ = record.release();
    wrapper_ = task;
    resumed_ = resumed;
    task->check_existing_data();
    return true;
}

bool CtrlTaskManage::start_task(const std::wstring& folder) {
    if (record_ == nullptr || wrapper_ == nullptr) return false;
    start_requested_ = true;
    if (record_->is_running()) return true;
    Core_BitTorrent::task_info_t info;
    wrapper_->get_task_info(info);
    // The check of the kept data reads the folder offered first: another
    // folder ends it (the start then checks the new one), the same one lets
    // it finish before the task runs.
    if (wrapper_->get_state() == Core_BitTorrent::task_state_hash && folder != info.save_folder) record_->stop();
    // The same folder again changes nothing the start does not look at
    // afresh itself (off this thread for thousands of files).
    if (folder != info.save_folder) {
        wrapper_->set_save_path(Core_BitTorrent::task_save_path_t{folder, info.save_name, false});
    }
    record_->start();
    return true;
}

void CtrlTaskManage::stop_task() {
    if (record_ != nullptr && !record_->is_stopped()) record_->stop();
}

bool CtrlTaskManage::is_fresh_download() const {
    if (record_ == nullptr || wrapper_ == nullptr) return true;
    if (resumed_) return false;
    Core_BitTorrent::task_status_t status;
    wrapper_->get_statistics(status);
    return status.progress_all == 0;
}

void CtrlTaskManage::shutdown() {
    if (!configured_) return;
    Core_TaskManage::stop_all_tasks();
    Core_UPNP::wait_port_mapping_result();
    CtrlNatIpCallBack::destroy();
    record_ = nullptr;
    wrapper_ = nullptr;
}

void CtrlTaskManage::on_task_changed(TaskBasic*) {
    wxWindow* window = main_window();
    if (window == nullptr) return;
    wxCommandEvent event(EVT_TASK_FINISHED, task_finished_event_id);
    event.SetEventObject(window);
    window->GetEventHandler()->ProcessEvent(event);
}

void CtrlTaskManage::on_file_error(TaskBasic*, const Core_BitTorrent::disk_fault_t& fault) {
    app_log(L"The download stopped: " + std::wstring(Core_BitTorrent::disk_fault_reason_text(fault.reason)) + L", " +
            fault.path + (fault.more_files != 0 ? L" and " + std::to_wstring(fault.more_files) + L" more files" : L""));
    wxWindow* window = main_window();
    if (window == nullptr) return;
    // Queued: the box opens once the core's report is done, not inside it.
    auto* event = new wxCommandEvent(EVT_TASK_DISK_FAULT);
    event->SetString(wxString(fault.path));
    event->SetInt(static_cast<int>(fault.reason));
    event->SetExtraLong(static_cast<long>(fault.more_files));
    window->GetEventHandler()->QueueEvent(event);
}
