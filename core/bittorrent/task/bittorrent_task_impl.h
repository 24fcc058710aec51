#pragma once
// The engine object a task wrapper holds: a BitTorrentTask that knows its
// wrapper, asks it for admission of every queued state and tells it the
// task's notices, and answers the wrapper's engine operations (save location,
// file priorities, start and stop, the information and status snapshots, the
// file list and the launch state).
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"

#include <functional>
#include <optional>
#include <vector>

namespace Core_BitTorrent {

class BitTorrentTaskImpl : public BitTorrentTask, public BitTorrentTaskWrapper::Engine {
public:
    BitTorrentTaskImpl(BitTorrentTaskWrapper& wrapper, StorageThread& storage_thread, PieceCacheHandler& cache);
    ~BitTorrentTaskImpl() override;

    // Makes every wrapper's engine a task over this storage thread and piece
    // cache (both shared by all tasks, not owned).
    static void install_engine_factory(StorageThread& storage_thread, PieceCacheHandler& cache);

    // --- Owner operations ----------------------------------------------------

    void run_next_state_action() override;
    void on_state_action_done() override;
    void notify_owner(task_notify_enum code) override;
    void notify_owner_fault(const disk_fault_t& fault) override;
    void on_stop_completed() override;
    void on_start_completed() override { wrapper_.on_start_completed(); }
    void start_after_stop() override { start(); }

    // --- BitTorrentTaskWrapper::Engine ---------------------------------------

    task_run_state_enum get_state() const override { return state(); }
    bool next_target_state(task_run_state_enum& target) const override;
    void get_task_info(task_info_t& info) const override;
    void get_task_status(task_status_t& status) const override;
    void get_file_list(std::vector<task_file_t>& files) const override;
    void get_tracker_list(task_tracker_tiers_rows_t& tiers) const override;
    std::int32_t get_launch_state() const override;
    void get_connected_peers(std::vector<peer_info_t>& peers) const override;
    void get_connecting_peers(std::vector<peer_info_t>& peers) const override;
    void get_known_peers(std::vector<peer_info_t>& peers) const override;
    // The task's files in order, each with its HTTP sources and then its
    // UDP sources; web seeds and VIP mirrors only in their own lists.
    void get_p2sp_sources(p2sp_source_list_enum list, std::vector<p2sp_client_status_t>& rows) const override;
    void get_events(std::vector<task_event_t>& events) const override { events = event_log_entries(); }
    void get_tracker_tiers(std::vector<std::vector<std::string>>& tiers) const override;
    void add_tracker_tiers(const std::vector<std::vector<std::string>>& tiers) override;
    void task_detail_file_save() override { BitTorrentTask::task_detail_file_save(); }
    bool delete_files(bool zero_sized_only, bool downloaded, bool detail_and_torrent) override;
    void finish_queued_work() override;
    bool store_torrent_file(const std::wstring& path) override;
    bool has_metadata() const override;
    void get_link_info(task_link_t& link) const override;
    void set_link_info(const task_link_t& link) override;
    void set_save_path(const task_save_path_t& path) override;
    void set_torrent_path(const std::wstring& path) override { BitTorrentTask::set_torrent_path(path); }
    void set_detail_file_path(const std::wstring& path) override { BitTorrentTask::set_detail_file_path(path); }
    void set_file_priorities(const std::vector<file_priority_range_t>& ranges) override;
    void start_torrent_download() override { create_torrent_fetch(); }
    void set_torrent_data(const std::string& bytes) override { set_torrent_content(bytes); }
    void set_torrent_data_decoded(const std::string& bytes,
                                  std::shared_ptr<const Core_Common::bencode_tree_t> decoded) override {
        set_torrent_content(bytes, std::move(decoded));
    }
    // Stamps the creation date, then loads the .torrent.
    bool load_torrent() override;
    // The same with the torrent prepared ahead.
    bool load_torrent_from(loaded_torrent_t& loaded) override;
    // A start while a check queued before it runs follows the check.
    void start() override;
    bool check_existing_data() override { return BitTorrentTask::check_existing_data(); }
    void stop() override;
    bool task_detail_file_load() override { return BitTorrentTask::task_detail_file_load(false); }
    bool task_detail_file_load_from(const std::vector<char>& bytes) override {
        return BitTorrentTask::task_detail_file_load_from(bytes);
    }
    bool task_detail_file_load_parsed(parsed_detail_t& parsed) override {
        return BitTorrentTask::task_detail_file_load_parsed(parsed);
    }
    void task_state_move_on() override { BitTorrentTask::task_state_move_on(); }
    bool stopping() const override { return BitTorrentTask::stopping(); }
    bool starting() const override { return starting_files(); }
    void finish_stopping() override;
    void finish_stopping_in_background() override;
    void add_event(int code) override { BitTorrentTask::add_event(code); }
    void add_event_param3(const std::wstring& name1, const std::wstring& value1, const std::wstring& name2,
                          const std::wstring& value2, const std::wstring& name3,
                          const std::wstring& value3) override {
        event_log().add_event_param3(name1, value1, name2, value2, name3, value3);
    }

private:
    // The rest of set_file_priorities, once a skipped file's data is on
    // disk; a stopped task with data of its own is prepared for it first.
    void apply_file_priorities(const std::vector<file_priority_range_t>& ranges);
    // The change itself and its notices (`before`: the selection's per mille
    // as the change was asked for).
    void change_file_priorities(const std::vector<file_priority_range_t>& ranges, std::uint32_t before);
    // While the files are prepared for a change of the file priorities of a
    // stopped task, and until they are closed again, a start, stop or
    // another change waits for it (true) and runs, in the order asked, once
    // the change is over (end_files_change).
    bool wait_for_files_change(std::function<void()> request);
    void end_files_change();
    void run_after_files_change();
    // Either finish of the stopping: nothing waits for the change any more.
    void call_off_what_waits_for_files_change();
    // The rest of start(): the task asks to run.
    void request_run();
    // A save path given while the task's disk work is out (its files' paths
    // are read on other threads then) waits here, and is taken once that
    // work is over: as the stop ends, or a change of the file priorities.
    // A start asked meanwhile follows it.
    void take_waiting_save_path();
    void apply_save_path(const task_save_path_t& path);
    std::optional<task_save_path_t> save_path_waiting_;
    bool start_after_save_path_ = false;
    // Once the fetched torrent is loaded and the task has stopped, the
    // fetch goes and the task starts again, now downloading its data.
    void end_torrent_fetch_when_stopped();

    BitTorrentTaskWrapper& wrapper_;
    bool torrent_fetched_ = false;
    bool files_change_under_way_ = false;
    // Asked for before the change and called off for it: runs first.
    bool start_after_files_change_ = false;
    std::vector<std::function<void()>> after_files_change_;
    // The program's end had the task's queued work done (finish_queued_work):
    // a deletion of its files removes them at once from then on.
    bool queued_work_finished_ = false;
    // Declared last: what it posts is dropped with the task.
    Core_Common::message_sender sender_;
};

}  // namespace Core_BitTorrent
