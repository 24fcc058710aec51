/*
 * Forwards an owner's calls to the engine object in engine_ and answers by itself while that
 * pointer is null. One factory, shared by all wrappers, makes the engines: it has to be set before
 * create_task, and create_task has to run before settings, torrent bytes or start requests can
 * reach anything. Control also flows back, as the engine is made with a reference to its wrapper
 * and reports through the virtual on_ hooks. Both ways of losing the engine, destroy_task and the
 * destructor, first let a stop under way finish in the background.
 */
#include "core/bittorrent/task/bittorrent_task_wrapper.h"

#include <utility>

namespace Core_BitTorrent {

namespace {

// The function-local static is built on first use, so a factory can be set during static
// initialization of another source file.
BitTorrentTaskWrapper::engine_factory& factory_slot() {
    static BitTorrentTaskWrapper::engine_factory factory;
    return factory;
}

}  // namespace

// Replaces the factory for later create_task calls only; engines already made stay with their
// wrappers.
void BitTorrentTaskWrapper::set_engine_factory(engine_factory factory) { factory_slot() = std::move(factory); }

BitTorrentTaskWrapper::BitTorrentTaskWrapper() = default;
// The body runs before engine_ is destroyed, so the engine is still there to be told. Derived
// parts are already gone by now: a hook called from here reaches the base version, so an owner
// that needs its overrides calls destroy_task earlier.
BitTorrentTaskWrapper::~BitTorrentTaskWrapper() { finish_stopping_in_background(); }

void BitTorrentTaskWrapper::create_task() {
    if (engine_ || !factory_slot()) return;
    // engine_ is still null while the factory runs, so a wrapper method called from inside it
    // behaves as if there were no engine.
    engine_ = factory_slot()(*this);
}

void BitTorrentTaskWrapper::destroy_task() {
    // Has to come before the reset, which leaves no engine to hand the rest of the stop over.
    finish_stopping_in_background();
    engine_.reset();
}

std::int32_t BitTorrentTaskWrapper::get_launch_state() { return engine_ ? engine_->get_launch_state() : 0; }

void BitTorrentTaskWrapper::on_run_next_action() {}
void BitTorrentTaskWrapper::on_action_done() {}
void BitTorrentTaskWrapper::on_stop_completed() {}
void BitTorrentTaskWrapper::on_start_completed() {}
void BitTorrentTaskWrapper::on_task_notify(std::int32_t) {}

void BitTorrentTaskWrapper::on_disk_fault(const disk_fault_t&) {}

// True without an engine because false would mean that the task still waits for its .torrent.
bool BitTorrentTaskWrapper::has_metadata() { return engine_ ? engine_->has_metadata() : true; }

bool BitTorrentTaskWrapper::query_task_flag(const Core_Common::sha1_hash_t&) { return false; }

std::uint64_t BitTorrentTaskWrapper::get_extra_uploaded() { return 0; }

task_run_state_enum BitTorrentTaskWrapper::get_state() const {
    return engine_ ? engine_->get_state() : task_state_stop;
}

task_run_state_enum BitTorrentTaskWrapper::get_requested_state() const {
    if (!engine_) return task_state_stop;
    task_run_state_enum state = task_state_stop;
    // A queued target wins over the current state: in STOP with RUN queued the answer is RUN. With
    // an empty queue the call returns false and a task in HASH answers HASH.
    if (engine_->next_target_state(state)) return state;
    return engine_->get_state();
}

void BitTorrentTaskWrapper::get_task_info(task_info_t& info) const {
    // Unlike the list getters, nothing is cleared here: without an engine the caller's record
    // keeps its old contents, so pass a fresh one.
    if (engine_) engine_->get_task_info(info);
}

void BitTorrentTaskWrapper::get_task_status(task_status_t& status) const {
    if (engine_) engine_->get_task_status(status);
}

void BitTorrentTaskWrapper::get_file_list(std::vector<task_file_t>& files) const {
    files.clear();
    if (engine_) engine_->get_file_list(files);
}

void BitTorrentTaskWrapper::get_tracker_list(task_tracker_tiers_rows_t& tiers) const {
    // The clear also matters with an engine, since the default Engine::get_tracker_list leaves the
    // rows untouched.
    tiers.clear();
    if (engine_) engine_->get_tracker_list(tiers);
}

void BitTorrentTaskWrapper::get_connected_peers(std::vector<peer_info_t>& peers) const {
    peers.clear();
    if (engine_) engine_->get_connected_peers(peers);
}

void BitTorrentTaskWrapper::get_connecting_peers(std::vector<peer_info_t>& peers) const {
    peers.clear();
    if (engine_) engine_->get_connecting_peers(peers);
}

void BitTorrentTaskWrapper::get_known_peers(std::vector<peer_info_t>& peers) const {
    peers.clear();
    if (engine_) engine_->get_known_peers(peers);
}

namespace {

// Common path of the five source getters, which differ only in the list they name. A null engine
// leaves rows empty, so rows from an earlier call never remain.
void sources_of(const BitTorrentTaskWrapper::Engine* engine, p2sp_source_list_enum list,
                std::vector<p2sp_client_status_t>& rows) {
    rows.clear();
    if (engine) engine->get_p2sp_sources(list, rows);
}

}  // namespace

void BitTorrentTaskWrapper::get_active_p2sp_sources(std::vector<p2sp_client_status_t>& rows) const {
    sources_of(engine_.get(), p2sp_sources_active, rows);
}

void BitTorrentTaskWrapper::get_connecting_p2sp_sources(std::vector<p2sp_client_status_t>& rows) const {
    sources_of(engine_.get(), p2sp_sources_connecting, rows);
}

void BitTorrentTaskWrapper::get_idle_p2sp_sources(std::vector<p2sp_client_status_t>& rows) const {
    sources_of(engine_.get(), p2sp_sources_idle, rows);
}

void BitTorrentTaskWrapper::get_vip_sources(std::vector<p2sp_client_status_t>& rows) const {
    sources_of(engine_.get(), p2sp_sources_vip, rows);
}

void BitTorrentTaskWrapper::get_webseed_sources(std::vector<p2sp_client_status_t>& rows) const {
    sources_of(engine_.get(), p2sp_sources_webseed, rows);
}

void BitTorrentTaskWrapper::get_events(std::vector<task_event_t>& events) const {
    events.clear();
    if (engine_) engine_->get_events(events);
}

void BitTorrentTaskWrapper::merge_trackers_from(const BitTorrentTaskWrapper& other) {
    if (!engine_ || !other.engine_) return;
    // The tiers are copied out in full before any are added, so reading is over before this task's
    // list changes, even when other is this same wrapper. Tiers {a, b} and {c} are handed over as
    // two tiers, not as one list of three.
    std::vector<std::vector<std::string>> tiers;
    other.engine_->get_tracker_tiers(tiers);
    engine_->add_tracker_tiers(tiers);
}

void BitTorrentTaskWrapper::task_detail_file_save() {
    if (engine_) engine_->task_detail_file_save();
}

bool BitTorrentTaskWrapper::delete_files(bool zero_sized_only, bool downloaded, bool detail_and_torrent) {
    // Without an engine there is nothing to remove, which counts as success, unlike the load calls
    // that answer false. An exception from the engine passes through to the caller.
    return !engine_ || engine_->delete_files(zero_sized_only, downloaded, detail_and_torrent);
}

void BitTorrentTaskWrapper::finish_queued_work() {
    if (engine_) engine_->finish_queued_work();
}

bool BitTorrentTaskWrapper::store_torrent_file(const std::wstring& path) {
    return engine_ && engine_->store_torrent_file(path);
}

void BitTorrentTaskWrapper::get_link_info(task_link_t& link) const {
    if (engine_) engine_->get_link_info(link);
}

void BitTorrentTaskWrapper::set_link_info(const task_link_t& link) {
    if (engine_) engine_->set_link_info(link);
}

// Like the other setters, this keeps no copy in the wrapper: a value given before create_task is
// lost, not applied later.
void BitTorrentTaskWrapper::set_save_path(const task_save_path_t& path) {
    if (engine_) engine_->set_save_path(path);
}

void BitTorrentTaskWrapper::set_torrent_path(const std::wstring& path) {
    if (engine_) engine_->set_torrent_path(path);
}

void BitTorrentTaskWrapper::set_detail_file_path(const std::wstring& path) {
    if (engine_) engine_->set_detail_file_path(path);
}

void BitTorrentTaskWrapper::set_file_priorities(const std::vector<file_priority_range_t>& ranges) {
    if (engine_) engine_->set_file_priorities(ranges);
}

void BitTorrentTaskWrapper::start_torrent_download() {
    if (engine_) engine_->start_torrent_download();
}

void BitTorrentTaskWrapper::set_torrent_data(const std::string& bytes) {
    if (engine_) engine_->set_torrent_data(bytes);
}

void BitTorrentTaskWrapper::set_torrent_data(const std::string& bytes,
                                             std::shared_ptr<const Core_Common::bencode_tree_t> decoded) {
    // The bytes have to be complete even when decoded is given, because an engine that does not
    // override this call drops the decoding and uses the bytes alone.
    if (engine_) engine_->set_torrent_data_decoded(bytes, std::move(decoded));
}

// Needs set_torrent_data first, on the same engine. False can mean a missing engine as well as a
// failed load; has_engine tells them apart.
bool BitTorrentTaskWrapper::load_torrent() { return engine_ && engine_->load_torrent(); }

bool BitTorrentTaskWrapper::load_torrent_from(loaded_torrent_t& loaded) {
    return engine_ && engine_->load_torrent_from(loaded);
}

void BitTorrentTaskWrapper::start() {
    // Only queues the state, so get_state can still give the old one right afterwards;
    // get_requested_state shows what is queued.
    if (engine_) engine_->start();
}

void BitTorrentTaskWrapper::stop() {
    if (engine_) engine_->stop();
}

bool BitTorrentTaskWrapper::check_existing_data() { return engine_ && engine_->check_existing_data(); }

bool BitTorrentTaskWrapper::task_detail_file_load() { return engine_ && engine_->task_detail_file_load(); }
bool BitTorrentTaskWrapper::task_detail_file_load_from(const std::vector<char>& bytes) {
    return engine_ && engine_->task_detail_file_load_from(bytes);
}

// parsed is not const because the engine may take its contents over; do not rely on them after the
// call.
bool BitTorrentTaskWrapper::task_detail_file_load_parsed(parsed_detail_t& parsed) {
    return engine_ && engine_->task_detail_file_load_parsed(parsed);
}

// The owner's answer to on_run_next_action once it admits the queued state.
void BitTorrentTaskWrapper::task_state_move_on() {
    if (engine_) engine_->task_state_move_on();
}

// While this is true get_state still gives RUN, so the state alone does not tell a running task
// from one being stopped.
bool BitTorrentTaskWrapper::stopping() const { return engine_ && engine_->stopping(); }

bool BitTorrentTaskWrapper::starting() const { return engine_ && engine_->starting(); }

void BitTorrentTaskWrapper::finish_stopping() {
    if (engine_) engine_->finish_stopping();
}

void BitTorrentTaskWrapper::finish_stopping_in_background() {
    // An engine that does not override this falls back to finish_stopping, so the call, and with
    // it destroy_task, can wait for such an engine.
    if (engine_) engine_->finish_stopping_in_background();
}

void BitTorrentTaskWrapper::add_event(int code) {
    // The log belongs to the engine: without one the event is dropped, not kept for later.
    if (engine_) engine_->add_event(code);
}

void BitTorrentTaskWrapper::add_event_param3(const std::wstring& name1, const std::wstring& value1,
                                             const std::wstring& name2, const std::wstring& value2,
                                             const std::wstring& name3, const std::wstring& value3) {
    if (engine_) engine_->add_event_param3(name1, value1, name2, value2, name3, value3);
}

}  // namespace Core_BitTorrent
