#include "core/bittorrent/task/bittorrent_task_impl.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/finished_file_mover.h"
#include "core/bittorrent/task/task_load_ahead.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/bittorrent/task/task_torrent_fetch_handler.h"
#include "core/bittorrent/task/task_tracker_handler.h"
#include "core/common/file_system.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace Core_BitTorrent {

namespace {

std::int64_t as_int64(std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); }
std::int32_t as_int32(std::uint64_t v) { return static_cast<std::int32_t>(std::min<std::uint64_t>(v, INT32_MAX)); }

}  // namespace

BitTorrentTaskImpl::BitTorrentTaskImpl(BitTorrentTaskWrapper& wrapper, StorageThread& storage_thread,
                                       PieceCacheHandler& cache)
    : BitTorrentTask(storage_thread, cache), wrapper_(wrapper) {}

BitTorrentTaskImpl::~BitTorrentTaskImpl() = default;

void BitTorrentTaskImpl::install_engine_factory(StorageThread& storage_thread, PieceCacheHandler& cache) {
    StorageThread* thread = &storage_thread;
    PieceCacheHandler* shared_cache = &cache;
    BitTorrentTaskWrapper::set_engine_factory(
        [thread, shared_cache](BitTorrentTaskWrapper& wrapper) -> std::unique_ptr<BitTorrentTaskWrapper::Engine> {
            return std::make_unique<BitTorrentTaskImpl>(wrapper, *thread, *shared_cache);
        });
}

void BitTorrentTaskImpl::run_next_state_action() { wrapper_.on_run_next_action(); }
void BitTorrentTaskImpl::on_state_action_done() { wrapper_.on_action_done(); }
void BitTorrentTaskImpl::notify_owner_fault(const disk_fault_t& fault) { wrapper_.on_disk_fault(fault); }

void BitTorrentTaskImpl::notify_owner(task_notify_enum code) {
    // The fetch ends before the owner's handlers of the notice run, so that
    // they find the task with its metadata.
    if (code == task_notify_torrent_fetched) {
        torrent_fetched_ = true;
        end_torrent_fetch_when_stopped();
    }
    wrapper_.on_task_notify(code);
    if (code == task_notify_state_action_finished) end_torrent_fetch_when_stopped();
}

void BitTorrentTaskImpl::end_torrent_fetch_when_stopped() {
    if (!torrent_fetched_ || state() != task_state_stop || !request_queue().empty()) return;
    torrent_fetched_ = false;
    // Posted: the fetch is still on the stack that reported its torrent.
    sender_.post(
        [this] {
            if (!torrent_fetch() || state() != task_state_stop) return;
            remove_torrent_fetch();
            start();
        },
        "BitTorrentTaskImpl::end_torrent_fetch");
}

bool BitTorrentTaskImpl::next_target_state(task_run_state_enum& target) const {
    if (request_queue().empty()) return false;
    target = static_cast<task_run_state_enum>(request_queue().front());
    return true;
}

bool BitTorrentTaskImpl::has_metadata() const { return torrent_fetch() == nullptr; }

void BitTorrentTaskImpl::get_link_info(task_link_t& link) const {
    if (torrent_fetch()) link = torrent_fetch()->link();
}

void BitTorrentTaskImpl::set_link_info(const task_link_t& link) {
    if (torrent_fetch()) torrent_fetch()->link() = link;
}

bool BitTorrentTaskImpl::load_torrent() {
    stamp_creation_date();
    return BitTorrentTask::load_torrent();
}

bool BitTorrentTaskImpl::load_torrent_from(loaded_torrent_t& loaded) {
    stamp_creation_date();
    return BitTorrentTask::load_torrent_from(loaded);
}

void BitTorrentTaskImpl::set_save_path(const task_save_path_t& path) {
    task_save_path_t settled = path;
    if (!settle_save_path(settled.folder, settled.name)) return;
    if (files_change_under_way_ || disk_work_out()) {
        save_path_waiting_ = std::move(settled);
        // Nothing else tells of file work done: it is asked to.
        if (file_work_out()) after_file_work([this] { take_waiting_save_path(); });
        return;
    }
    save_path_waiting_.reset();
    apply_save_path(settled);
}

void BitTorrentTaskImpl::apply_save_path(const task_save_path_t& path) {
    set_save_location(path.folder, path.name);
    if (path.flag) mark_data_complete();
}

void BitTorrentTaskImpl::take_waiting_save_path() {
    if (!save_path_waiting_ || files_change_under_way_ || disk_work_out()) return;
    const task_save_path_t path = std::move(*save_path_waiting_);
    save_path_waiting_.reset();
    apply_save_path(path);
    if (std::exchange(start_after_save_path_, false)) start();
}

void BitTorrentTaskImpl::on_stop_completed() {
    take_waiting_save_path();
    wrapper_.on_stop_completed();
}

void BitTorrentTaskImpl::set_file_priorities(const std::vector<file_priority_range_t>& ranges) {
    if (state() != task_state_stop && state() != task_state_run) return;
    if (wait_for_files_change([this, ranges] { set_file_priorities(ranges); })) return;
    PieceManage& pieces = piece_manage();
    const bool skips = std::any_of(ranges.begin(), ranges.end(),
                                   [](const file_priority_range_t& range) { return range.priority == -1; });
    if (pieces.prepare_count() > 0 && (skips || pieces.writing_out())) {
        // A skipped file's data must be on disk before its pieces stop being
        // wanted: the change follows the cached pieces' writes, and so does
        // any change asked for meanwhile, in order.
        pieces.write_out_cached_pieces([this, ranges] { apply_file_priorities(ranges); });
        return;
    }
    apply_file_priorities(ranges);
}

void BitTorrentTaskImpl::apply_file_priorities(const std::vector<file_priority_range_t>& ranges) {
    PieceManage& pieces = piece_manage();
    const std::uint32_t before = pieces.selection_permille();
    // Only a task with data of its own has files to prepare: preparing
    // creates them, and a new task would then take them for foreign data.
    // They are prepared on the storage thread; the change follows with the
    // outcome, and whatever was asked for meanwhile after it.
    if (state() == task_state_stop && pieces.prepare_count() == 0 &&
        (pieces.downloaded_bytes() > 0 || pieces.has_piece_parts())) {
        files_change_under_way_ = true;
        // A start still waiting for its look at the files has done nothing
        // yet: it starts afresh once the change is applied, rather than
        // have the change wait for it.
        if (call_off_start_survey()) start_after_files_change_ = true;
        prepare_files_for_change([this, ranges, before](bool prepared) {
            if (prepared) {
                change_file_priorities(ranges, before);
                // The files are closed on the storage thread after the work
                // the change queued; what was asked for meanwhile follows.
                piece_manage().begin_stop([this] { end_files_change(); });
                return;
            }
            files_change_under_way_ = false;
            // A start asked for before the change went ahead meanwhile: the
            // change follows it as a change of a starting or running task.
            if (state() != task_state_stop || starting_files() || piece_manage().prepare_count() > 0) {
                set_file_priorities(ranges);
            }
            run_after_files_change();
        });
        return;
    }
    change_file_priorities(ranges, before);
}

void BitTorrentTaskImpl::change_file_priorities(const std::vector<file_priority_range_t>& ranges,
                                                std::uint32_t before) {
    PieceManage& pieces = piece_manage();
    for (const file_priority_range_t& range : ranges) {
        if (range.end > range.first) pieces.set_file_priorities(range.first, range.end - 1, range.priority);
    }
    mark_playable_stale();
    if (state() == task_state_run && peer_pool()) peer_pool()->on_wanted_pieces_changed();
    const std::uint32_t after = pieces.selection_permille();
    if (before < 1000 && after == 1000) {
        notify_owner(task_notify_complete_by_selection);
        notify_owner(task_notify_selection_finished);
    } else if (before == 1000 && after < 1000) {
        set_completion_posted(false);
        notify_owner(task_notify_incomplete_again);
        notify_owner(task_notify_selection_reopened);
    }
}

bool BitTorrentTaskImpl::wait_for_files_change(std::function<void()> request) {
    if (!files_change_under_way_) return false;
    after_files_change_.push_back(std::move(request));
    return true;
}

void BitTorrentTaskImpl::end_files_change() {
    files_change_under_way_ = false;
    take_waiting_save_path();
    run_after_files_change();
}

void BitTorrentTaskImpl::run_after_files_change() {
    std::vector<std::function<void()>> waiting = std::exchange(after_files_change_, {});
    if (std::exchange(start_after_files_change_, false)) waiting.insert(waiting.begin(), [this] { start(); });
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (files_change_under_way_) {
            // A change among them prepares the files again: the rest
            // follows that one, before whatever its notices asked for.
            after_files_change_.insert(after_files_change_.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(i),
                                       waiting.end());
            return;
        }
        waiting[i]();
    }
}

void BitTorrentTaskImpl::finish_stopping() {
    call_off_what_waits_for_files_change();
    BitTorrentTask::finish_stopping();
}

void BitTorrentTaskImpl::finish_stopping_in_background() {
    call_off_what_waits_for_files_change();
    BitTorrentTask::finish_stopping_in_background();
}

void BitTorrentTaskImpl::call_off_what_waits_for_files_change() {
    // The task goes away or the program ends: a change of the file
    // priorities still preparing the files is called off, with what waited
    // for it.
    files_change_under_way_ = false;
    start_after_files_change_ = false;
    after_files_change_.clear();
}

void BitTorrentTaskImpl::start() {
    // The files prepared for a change of the file priorities are the
    // change's until it is applied: the start follows it.
    if (wait_for_files_change([this] { start(); })) return;
    take_waiting_save_path();
    // A stopped task whose new save path waits for its file work starts
    // there once it is taken.
    if (save_path_waiting_ && state() == task_state_stop && !stopping() && !starting_files()) {
        start_after_save_path_ = true;
        return;
    }
    debug_info(L"BitTorrent Task Starting... ");
    if (stopping()) {
        debug_info(L"Task is stopping, it starts once the stop is complete.");
        start_when_stopped(true);
        return;
    }
    // A check waiting for its look at the files is taken as under way.
    if (state() == task_state_hash || check_waits_for_survey()) {
        if (!request_queue().empty() && request_queue().back() == task_state_run) {
            debug_error(L"Task is hashing, can not run ... ");
            return;
        }
        // A check of the kept data queued before any start ends in STOP:
        // the task runs once it is over.
        if (request_queue().empty()) queue_state(task_state_stop);
        queue_state(task_state_run);
        debug_info(L"Task is hashing, it runs when the check is over.");
        return;
    }
    if (state() == task_state_run) {
        debug_error(L"Task is running, can not run again ... ");
        return;
    }
    if (starting_files()) {
        // The start under way is the one asked for; a stop asked for
        // meanwhile is off.
        debug_info(L"Task is starting, its start goes on.");
        clear_request_queue();
        return;
    }
    // The files are looked at on the storage thread first; the request
    // follows once that is done.
    if (survey_files_before_start([this] { request_run(); })) return;
    request_run();
}

void BitTorrentTaskImpl::request_run() {
    set_owner_restricted(wrapper_.query_task_flag(info_hash()));
    set_error_code(task_error_none);
    piece_manage().set_finish_error(boost::system::error_code(0, boost::system::system_category()));
    clear_request_queue();
    queue_state(task_state_run);
    task_state_change_request();
}

void BitTorrentTaskImpl::stop() {
    // In order after a start that waits for a change of the file priorities.
    if (wait_for_files_change([this] { stop(); })) return;
    start_after_save_path_ = false;
    debug_info(L"BitTorrent Task Stopping... ");
    // A start still waiting for its look at the files is called off, and so
    // is a queued RUN not yet asked for.
    if (cancel_files_survey()) {
        clear_request_queue();
        debug_info(L"The run waiting for its look at the files is called off.");
    }
    if (stopping()) {
        // The stop under way is the one asked for; a start asked for
        // meanwhile is off.
        start_when_stopped(false);
        return;
    }
    // A start waiting for its files to open is followed by the stop.
    if (state() == task_state_stop && !starting_files()) {
        debug_error(L"Task is already stopped... ");
        return;
    }
    clear_request_queue();
    queue_state(task_state_stop);
    task_state_change_request();
}

void BitTorrentTaskImpl::get_task_info(task_info_t& info) const {
    const PieceManage& pieces = piece_manage();
    const bt_global_context_t& options = global_options();
    const task_options_t& own = BitTorrentTask::options();
    info = task_info_t{};
    info.info_hash = info_hash();
    info.torrent_path = torrent_path();
    info.code_page = code_page();
    info.engine_figure1 = code_page_decided() ? 1 : 0;
    info.torrent_creation_date = torrent_creation_date();
    info.creator = created_by();
    info.engine_flags = {is_private(), is_restricted(), pieces.has_file_digests()};
    info.option_flags = {own.enable_dht_always, own.peer_info_exchange_enabled, own.enable_http_ftp, own.enable_emule,
                         own.enable_anonymous};
    info.further_flags = {own.enable_super_seeding, own.enable_preview_download};
    info.create_date = creation_date();
    info.finish_date = finish_date();
    info.detail_path = detail_file_path();
    info.save_folder = save_folder();
    info.save_name = save_name();
    info.torrent_name = pieces.storage().name();
    info.display_name = save_name().empty() ? L"[root]" : save_name();
    info.stand_alone = pieces.storage().single_file() ? 1 : 0;
    info.comment = comment();
    info.engine_figure2 = publisher_embedded() ? 1 : 0;
    info.publisher = publisher();
    info.publisher_url = publisher_url();
    info.total_size = pieces.total_length();
    info.piece_length = as_int32(pieces.piece_length());
    info.piece_count = as_int32(pieces.piece_count());
    info.own_rate_limits = own.task_spec_config;
    if (own.task_spec_config) {
        info.rate_figures = {as_int32(own.download_rate_max), as_int32(own.upload_rate_max),
                             as_int32(own.upload_rate_min)};
    } else {
        info.rate_figures = {0, options.bt.upload_rate_max, options.bt.upload_rate_min};
    }
    if (TaskTorrentFetchHandler* fetch = torrent_fetch()) {
        const task_link_t& link = fetch->link();
        info.display_name = link.display_name;
        info.torrent_name = link.name;
        info.torrent_path = Core_Common::utf8_to_wide(link.link);
        info.info_hash = link.info_hash;
        info.total_size = link.size;
    }
}

void BitTorrentTaskImpl::get_task_status(task_status_t& status) const {
    const PieceManage& pieces = piece_manage();
    status = task_status_t{};
    status.error = error_code();
    status.first_error = pieces.file_error();
    status.second_error = piece_manage().finish_error();
    status.tracker_ok = tracker() && tracker()->is_active_in_tracker();

    peer_pool_run_counters_t run;
    Core_Wire::wire_stat_t transfer;
    if (TaskPeerPoolHandler* pool = peer_pool()) {
        run = pool->run_counters();
        transfer = pool->get_transfer_stats();
    }
    if (TaskTorrentFetchHandler* fetch = torrent_fetch()) {
        const task_link_t& link = fetch->link();
        status.selected_size = as_int64(link.size);
        status.bytes_left = as_int64(link.size);
        if (link.fetching_torrent) status.error = task_error_fetching_torrent;
    } else {
        const std::uint64_t selected = std::min(pieces.selected_bytes(), pieces.total_length());
        status.bytes_left = as_int64(pieces.bytes_left());
        status.bytes_done = as_int64(pieces.downloaded_bytes());
        status.selected_size = as_int64(selected);
        status.pieces_left = as_int32(pieces.missing_count());
        status.progress_all = as_int32(pieces.torrent_permille());
        status.progress = as_int32(pieces.selection_permille());
        // Complete only once every file is in place under its final name:
        // until the finishing work went through (or after it failed) the
        // last per mille is still to come.
        if (status.progress >= 1000 && !piece_manage().files_in_place()) {
            status.progress = 999;
            status.progress_all = std::min(status.progress_all, 999);
        }
    }
    status.engine_figures = {mover().progress(), availability_percent()};
    status.health = status.engine_figures[1];

    status.downloaded_since_start = as_int64(run.data_download);
    status.uploaded_since_start = as_int64(run.data_upload);
    status.rubbish_since_start = as_int64(run.error_bytes);
    status.discarded_since_start = as_int64(run.discard_bytes);
    const task_totals_t& earlier = totals();
    status.downloaded = as_int64(earlier.data_download + run.data_download);
    status.uploaded = as_int64(wrapper_.get_extra_uploaded() + earlier.data_upload + run.data_upload);
    status.rubbish = as_int64(earlier.download_error_bytes + run.error_bytes);
    status.discarded = as_int64(earlier.download_discard_bytes + run.discard_bytes);
    status.share_ratio = task_status_t::share_ratio_percent(status.uploaded, status.downloaded, status.rubbish,
                                                            status.discarded, pieces.total_length());
    status.run_seconds = as_int32(elapsed_seconds());
    status.download_seconds = as_int32(elapsed_download_seconds());
    status.total_run_seconds = as_int32(std::uint64_t(earlier.total_seconds) + elapsed_seconds());
    status.total_download_seconds =
        as_int32(std::uint64_t(earlier.total_download_seconds) + elapsed_download_seconds());
    status.download_rate = as_int32(transfer.receive_rate);
    status.upload_rate = as_int32(transfer.send_rate);
    status.remaining_seconds =
        transfer.receive_rate == 0 ? -1 : as_int32(std::uint64_t(status.bytes_left) / transfer.receive_rate);
    status.average_download_rate = task_status_t::average_rate(status.downloaded, status.total_download_seconds);
    status.average_upload_rate = task_status_t::average_rate(status.uploaded, status.total_run_seconds);
    if (TaskPeerPoolHandler* pool = peer_pool()) {
        const peer_pool_figures_t figures = pool->peer_figures();
        status.known_peers = figures.known;
        status.connected_peers = figures.connected;
        status.connected_seeds = figures.connected_seeds;
        // The automatic stop rule counts the seeds the task is connected to.
        status.seeds = figures.connected_seeds;
        status.connecting_peers = figures.connecting;
        status.download_slots = figures.download_slots;
        status.upload_slots = figures.upload_slots;
        status.peer_rate = as_int32(figures.peer_rate);
    }
}

void BitTorrentTaskImpl::get_file_list(std::vector<task_file_t>& files) const {
    const Storage& layout = storage();
    files.clear();
    for (std::size_t i = 0; i < layout.file_count(); ++i) {
        const CFileEntry& entry = layout.file(i);
        task_file_t row;
        row.relative_path = entry.relative_path();
        if (entry.is_unfinished()) row.unfinished_suffix = CFileEntry::unfinished_suffix;
        row.size = entry.size();
        row.span = entry.span();
        row.offset = entry.offset();
        // A skipped file shows no progress whatever data it has.
        row.progress_permille = entry.priority() == -1 ? 0 : entry.progress_permille();
        row.file_hash = entry.file_hash();
        const bool hashed = std::any_of(row.file_hash.begin(), row.file_hash.end(), [](std::uint8_t b) { return b; });
        if (options().enable_http_ftp && !is_private() && hashed) {
            const P2spClientList& sources = layout.sources(i);
            const std::size_t count =
                sources.m_http_clients.empty() ? sources.m_udp_clients.size() : sources.m_http_clients.size();
            row.mirror_count = static_cast<std::int16_t>(std::min<std::size_t>(count, INT16_MAX));
        }
        row.priority = entry.priority();
        row.open_existing_only = entry.open_existing_only();
        // The storage thread opens, closes and fails files meanwhile: what
        // its last transfer left, without waiting for the one under way.
        const CFileEntry::shown_state_t state = entry.shown_state();
        row.last_error = state.last_error;
        if (state.open) {
            row.open_state = state.read_only ? file_open_read_only : file_open_write;
        } else {
            row.open_state = state.last_error ? file_closed_after_error : file_closed;
        }
        files.push_back(std::move(row));
    }
}

void BitTorrentTaskImpl::get_tracker_list(task_tracker_tiers_rows_t& tiers) const {
    tiers.clear();
    if (is_private() || !options().enable_dht_always) {
        task_tracker_row_t dht;
        dht.url = "DHT Network";
        dht.next_announce_seconds = -1;
        if (is_private()) {
            dht.status = L"Disabled (Private Torrent)";
            dht.disabled = tracker_disabled_private;
        } else if (options().enable_anonymous) {
            dht.status = L"Disabled (Anonymous Download)";
            dht.disabled = tracker_disabled_anonymous;
        } else {
            dht.status = L"Disabled (in task properties)";
            dht.disabled = tracker_disabled_in_task;
        }
        tiers.push_back({dht});
    }
    const TaskTrackerHandler* list = tracker();
    if (!list) return;
    std::vector<std::vector<tracker_figures_t>> listed;
    list->list_trackers(listed);
    for (const auto& tier : listed) {
        std::vector<task_tracker_row_t> rows;
        for (const tracker_figures_t& figures : tier) {
            task_tracker_row_t row;
            row.url = figures.url;
            row.retries = figures.retries;
            row.seeders = figures.seeders;
            // Everybody the tracker knows, as far as it told.
            if (figures.leechers < 0) {
                row.peers = figures.seeders;
            } else {
                row.peers = figures.seeders >= 0 ? figures.leechers + figures.seeders : figures.leechers;
            }
            row.downloaded = figures.downloaded;
            row.next_announce_seconds = figures.next_announce_seconds;
            row.status = figures.status;
            row.registered = figures.registered;
            if (options().enable_anonymous) {
                row.status = L"Disabled (Anonymous Download)";
                row.disabled = tracker_disabled_anonymous;
            }
            rows.push_back(std::move(row));
        }
        tiers.push_back(std::move(rows));
    }
}

std::int32_t BitTorrentTaskImpl::get_launch_state() const {
    const PieceManage& pieces = piece_manage();
    if (has_playable_file()) return pieces.is_complete() ? 2 : 1;
    const Storage& layout = storage();
    if (!layout.single_file() || layout.file_count() == 0) return 0;
    const CFileEntry& entry = layout.file(0);
    if (entry.priority() == -1) return 0;
    const std::wstring ext = Core_Common::to_lower_copy(Core_Common::path_extension(entry.relative_path()));
    if (ext.empty() || ext[0] != L'.') return 0;
    const bool complete = entry.progress_percent() == 100;
    if (ext == L".txt" || ext == L".exe" || ext == L".msi") return complete ? 3 : 0;
    if (ext == L".swf") return complete ? 2 : 0;
    switch (Core_Common::file_type_from_extension(ext)) {
        case Core_Common::file_type_video: return complete ? 2 : pieces.preview_percent(0) == 100 ? 1 : 0;
        case Core_Common::file_type_audio:
        case Core_Common::file_type_image:
        case Core_Common::file_type_archive: return complete ? 3 : 0;
        default: return 0;
    }
}

}  // namespace Core_BitTorrent
