#pragma once
// The public face of a BitTorrent task for its owner (the task manager): it
// holds the engine object, null while the engine is not loaded, answers with
// neutral values then, and lets the owner hook into the engine's life through
// its virtual operations (loading and unloading the engine, admission of the
// engine's next state, notices).
//
// The engine is reached through the narrow BitTorrentTaskWrapper::Engine
// interface; the engine factory decides what create_task makes, so an owner
// can be exercised against any engine.
#include "core/bittorrent/base/disk_fault.h"
#include "core/bittorrent/base/task_display_rows.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/task/task_info.h"
#include "core/bittorrent/task/task_link.h"
#include "core/bittorrent/task/task_status.h"
#include "core/common/byte_values.h"

#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Core_Common {
class bencode_tree_t;
}

namespace Core_BitTorrent {

struct loaded_torrent_t;
struct parsed_detail_t;

enum task_run_state_enum {
    task_state_stop = 0,
    task_state_run = 1,
    task_state_hash = 2,
    task_state_move = 3,
};

// Notices of the engine to its owner (on_task_notify).
enum task_notify_enum {
    task_notify_all_pieces_done = 0,
    task_notify_files_in_place = 1,
    task_notify_hash_check_finished = 2,
    task_notify_piece_manager = 3,
    task_notify_disk_full = 4,
    task_notify_file = 5,
    task_notify_file_error = 6,
    task_notify_incomplete_again = 7,
    task_notify_complete_by_selection = 8,
    task_notify_torrent_fetched = 9,
    task_notify_selection_finished = 12,
    task_notify_selection_reopened = 13,
    task_notify_selection_complete = 15,
    task_notify_p2sp_content = 16,  // the share service supplied missing file hashes
    task_notify_start = 17,
};

struct task_save_path_t {
    std::wstring folder;
    std::wstring name;
    bool flag = false;
};

// One file of the task, for display.
struct task_file_t {
    std::wstring relative_path;
    std::wstring unfinished_suffix;  // ".qm!" while the file carries it, else empty
    std::uint64_t size = 0;
    std::uint64_t span = 0;    // its bytes in the torrent, padding included
    std::uint64_t offset = 0;  // its first byte in the torrent
    std::int32_t progress_permille = 0;  // 0 for a skipped file
    std::array<std::uint8_t, 20> file_hash{};
    // Extra sources of the file; -1 unless the task takes them (EnableHttpFtp,
    // not private) and the torrent gives the file's digest.
    std::int16_t mirror_count = -1;
    std::int16_t unused_count = -1;  // always -1
    std::int32_t priority = 0;       // -1 skipped
    std::int32_t open_state = 0;     // task_file_open_enum
    bool open_existing_only = false;
    boost::system::error_code last_error;
};

enum task_file_open_enum {
    file_closed = 0,
    file_open_write = 1,
    file_open_read_only = 2,
    file_closed_after_error = 3,
};

// Why a tracker row does not announce.
enum tracker_disabled_enum {
    tracker_enabled = 0,
    tracker_disabled_private = 1,
    tracker_disabled_anonymous = 2,
    tracker_disabled_in_task = 3,
};

// One tracker of the task, for display.
struct task_tracker_row_t {
    std::string url;
    std::int32_t retries = 0;
    std::int32_t seeders = 0;
    std::int32_t peers = 0;
    std::int32_t downloaded = 0;
    std::int32_t next_announce_seconds = 0;
    std::wstring status;
    std::int32_t disabled = tracker_enabled;  // tracker_disabled_enum
    bool registered = false;  // the tier is registered at its tracker
};
using task_tracker_tiers_rows_t = std::vector<std::vector<task_tracker_row_t>>;

// Files first .. end - 1 (file-index order) get the priority.
struct file_priority_range_t {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    std::int32_t priority = 0;
};

class BitTorrentTaskWrapper {
public:
    // What the wrapper needs of the engine object.
    class Engine {
    public:
        virtual ~Engine() = default;
        virtual task_run_state_enum get_state() const = 0;
        // The first state of the queue of target states; false when it is empty.
        virtual bool next_target_state(task_run_state_enum& state) const = 0;
        virtual void get_task_info(task_info_t& info) const = 0;
        virtual void get_task_status(task_status_t& status) const = 0;
        virtual void get_file_list(std::vector<task_file_t>& files) const = 0;
        // An engine without trackers shows none.
        virtual void get_tracker_list(task_tracker_tiers_rows_t& /*tiers*/) const {}
        virtual std::int32_t get_launch_state() const = 0;
        virtual void get_connected_peers(std::vector<peer_info_t>& peers) const = 0;
        virtual void get_connecting_peers(std::vector<peer_info_t>& peers) const = 0;
        virtual void get_known_peers(std::vector<peer_info_t>& peers) const = 0;
        virtual void get_p2sp_sources(p2sp_source_list_enum list, std::vector<p2sp_client_status_t>& rows) const = 0;
        virtual void get_events(std::vector<task_event_t>& events) const = 0;
        // The user's tracker tiers (no pseudo trackers), and adding tiers
        // to the task's tracker list.
        virtual void get_tracker_tiers(std::vector<std::vector<std::string>>& tiers) const = 0;
        virtual void add_tracker_tiers(const std::vector<std::vector<std::string>>& tiers) = 0;
        virtual void task_detail_file_save() = 0;
        // Removes the task's files as selected; only in STOP (throws
        // otherwise). False when something that should go could not be
        // removed; the task's event log names it. With the storage thread
        // running the files go there, after the task's work still queued
        // (it would write them again), what could not go named in the log
        // if the task is still there, and the answer is true.
        virtual bool delete_files(bool zero_sized_only, bool downloaded, bool detail_and_torrent) = 0;
        // Does the task's work still queued on the storage thread (saves of
        // its detail file, the stop's among them) now, waiting for it; an
        // engine without such work has nothing to do.
        virtual void finish_queued_work() {}
        // A task whose .torrent came over the network and has no file yet
        // writes it to path, which becomes its .torrent path (its detail
        // file beside it); false otherwise.
        virtual bool store_torrent_file(const std::wstring& path) = 0;
        virtual bool has_metadata() const = 0;
        virtual void get_link_info(task_link_t& link) const = 0;
        virtual void set_link_info(const task_link_t& link) = 0;
        virtual void set_save_path(const task_save_path_t& path) = 0;
        virtual void set_torrent_path(const std::wstring& path) = 0;
        virtual void set_detail_file_path(const std::wstring& path) = 0;
        // Applies a user file order; an engine without per-file priorities
        // keeps its own.
        virtual void set_file_priorities(const std::vector<file_priority_range_t>& /*ranges*/) {}
        virtual void start_torrent_download() = 0;
        // The task's .torrent bytes, kept for load_torrent.
        virtual void set_torrent_data(const std::string& bytes) = 0;
        // The same with the bytes decoded ahead off the owner's thread,
        // which every load then takes; an engine that cannot keep them
        // decodes the bytes itself.
        virtual void set_torrent_data_decoded(const std::string& bytes,
                                              std::shared_ptr<const Core_Common::bencode_tree_t> /*decoded*/) {
            set_torrent_data(bytes);
        }
        // Stamps the creation time and builds the task from the bytes given
        // before; false when they cannot be decoded.
        virtual bool load_torrent() = 0;
        // The same from the torrent decoded and laid out ahead off the
        // owner's thread (load_torrent_ahead, from the bytes given); an
        // engine that cannot take it over loads the bytes itself.
        virtual bool load_torrent_from(loaded_torrent_t& /*loaded*/) { return load_torrent(); }
        // Queue RUN or STOP; the engine asks its wrapper (on_run_next_action)
        // before it runs the queued state.
        virtual void start() = 0;
        virtual void stop() = 0;
        // Of a stopped task: checks the data at its save location now when
        // its start would check it first; true when a check was queued.
        virtual bool check_existing_data() { return false; }
        virtual bool task_detail_file_load() = 0;
        // The same from the detail file's contents, read off the owner's
        // thread; an engine that cannot take them reads the file itself.
        virtual bool task_detail_file_load_from(const std::vector<char>& /*bytes*/) {
            return task_detail_file_load();
        }
        // The same from the detail document and file list prepared ahead off
        // the owner's thread (parse_detail_ahead); an engine that cannot take
        // them over reads the file itself.
        virtual bool task_detail_file_load_parsed(parsed_detail_t& /*parsed*/) { return task_detail_file_load(); }
        // Runs the queued state the owner has just admitted.
        virtual void task_state_move_on() = 0;
        // A stop from RUN whose files (and then detail file) are still being
        // done on the storage thread: the state stays RUN until it completes,
        // and the owner hears task_notify_state_action_finished then.
        virtual bool stopping() const { return false; }
        // Completes such a stop now, waiting for the storage thread.
        virtual void finish_stopping() {}
        // The same for a task going away, without a wait: what the stop
        // still has to do on other threads is done there afterwards.
        virtual void finish_stopping_in_background() { finish_stopping(); }
        // A start from STOP whose files are being opened on the storage
        // thread: the state stays STOP until the outcome is back, and the
        // owner hears on_start_completed then.
        virtual bool starting() const { return false; }
        // The task's event log: a bare event, and the seeding-goal event
        // with its three named figures.
        virtual void add_event(int code) = 0;
        virtual void add_event_param3(const std::wstring& name1, const std::wstring& value1,
                                      const std::wstring& name2, const std::wstring& value2,
                                      const std::wstring& name3, const std::wstring& value3) = 0;
    };

    // Makes the engine object of a wrapper; an empty factory (or a null
    // result) leaves the wrapper without an engine.
    using engine_factory = boost::function<std::unique_ptr<Engine>(BitTorrentTaskWrapper&)>;
    static void set_engine_factory(engine_factory factory);

    BitTorrentTaskWrapper();
    virtual ~BitTorrentTaskWrapper();
    BitTorrentTaskWrapper(const BitTorrentTaskWrapper&) = delete;
    BitTorrentTaskWrapper& operator=(const BitTorrentTaskWrapper&) = delete;

    // Creates the engine object unless one exists.
    virtual void create_task();
    // Deletes the engine object (a stop under way completed first).
    virtual void destroy_task();
    virtual std::int32_t get_launch_state();
    // The engine is about to run its next queued state; the base runs it
    // without asking anybody else.
    virtual void on_run_next_action();
    virtual void on_action_done();
    // A stop that was still doing the task's files on the storage thread
    // when its transition ran is complete (get_state() is STOP now).
    virtual void on_stop_completed();
    // A start that was still opening the task's files on the storage thread
    // when its transition ran is complete: get_state() is RUN, or STOP when
    // the start failed.
    virtual void on_start_completed();
    virtual void on_task_notify(std::int32_t code);
    // A fault of the disk stopped the engine (task_notify_file_error): the
    // fault comes with the notice, so the owner never asks for it.
    virtual void on_disk_fault(const disk_fault_t& fault);
    // True unless the task still waits for its .torrent.
    virtual bool has_metadata();
    virtual bool query_task_flag(const Core_Common::sha1_hash_t& info_hash);
    virtual std::uint64_t get_extra_uploaded();

    bool has_engine() const { return engine_ != nullptr; }
    Engine* engine() const { return engine_.get(); }

    // Engine operations; without an engine they do nothing or give the
    // neutral value (STOP, empty records).
    task_run_state_enum get_state() const;
    // The first queued target state, else the current state; STOP without an
    // engine.
    task_run_state_enum get_requested_state() const;
    void get_task_info(task_info_t& info) const;
    void get_task_status(task_status_t& status) const;
    void get_file_list(std::vector<task_file_t>& files) const;
    // The DHT row first when DHT is off for the task, then the tracker
    // list's tiers.
    void get_tracker_list(task_tracker_tiers_rows_t& tiers) const;
    void get_connected_peers(std::vector<peer_info_t>& peers) const;
    void get_connecting_peers(std::vector<peer_info_t>& peers) const;
    void get_known_peers(std::vector<peer_info_t>& peers) const;
    void get_active_p2sp_sources(std::vector<p2sp_client_status_t>& rows) const;
    void get_connecting_p2sp_sources(std::vector<p2sp_client_status_t>& rows) const;
    void get_idle_p2sp_sources(std::vector<p2sp_client_status_t>& rows) const;
    void get_vip_sources(std::vector<p2sp_client_status_t>& rows) const;
    void get_webseed_sources(std::vector<p2sp_client_status_t>& rows) const;
    void get_events(std::vector<task_event_t>& events) const;
    // Adds the other task's user trackers, keeping their tiers, to this
    // task's tracker list.
    void merge_trackers_from(const BitTorrentTaskWrapper& other);
    void task_detail_file_save();
    // Of a stopped task: zero-sized only (remove only files that should hold
    // data and are empty on disk), every downloaded file, the detail and
    // .torrent files. Only the task's own files under its data folder go,
    // and a folder only when it is empty; the piece-part file always goes.
    // Throws std::logic_error unless the task is stopped; false when some
    // file could not be removed (named in the task's event log). The files
    // go on the storage thread, after the task's work still queued there,
    // without waiting for it here; the answer is then true.
    bool delete_files(bool zero_sized_only, bool downloaded, bool detail_and_torrent);
    // Does the task's work still queued on the storage thread now, waiting
    // for it: only where nothing waits for the window's thread any more (the
    // program's end). A deletion right after it then removes the files at
    // once, and its answer tells what happened to them.
    void finish_queued_work();
    // False without an engine.
    bool store_torrent_file(const std::wstring& path);
    void get_link_info(task_link_t& link) const;
    void set_link_info(const task_link_t& link);
    void set_save_path(const task_save_path_t& path);
    void set_torrent_path(const std::wstring& path);
    void set_detail_file_path(const std::wstring& path);
    void set_file_priorities(const std::vector<file_priority_range_t>& ranges);
    void start_torrent_download();
    void set_torrent_data(const std::string& bytes);
    // With the bytes decoded ahead (off the owner's thread); every load of
    // the task takes the decoding instead of decoding the bytes.
    void set_torrent_data(const std::string& bytes, std::shared_ptr<const Core_Common::bencode_tree_t> decoded);
    // False without an engine.
    bool load_torrent();
    // From what was prepared ahead; false without an engine.
    bool load_torrent_from(loaded_torrent_t& loaded);
    void start();
    void stop();
    // False without an engine.
    bool check_existing_data();
    bool task_detail_file_load();
    // From the detail file's contents read elsewhere; false without an engine.
    bool task_detail_file_load_from(const std::vector<char>& bytes);
    // From the document parsed ahead; false without an engine.
    bool task_detail_file_load_parsed(parsed_detail_t& parsed);
    // Do nothing without an engine.
    void task_state_move_on();
    bool stopping() const;
    bool starting() const;
    // Completes a stop under way now, waiting for the storage thread: only
    // where nothing may wait for a message any more (the program's end).
    void finish_stopping();
    // Completes it for a task going away without a wait: the rest of the
    // stop's work on its files and detail file is done by the threads that
    // do it, after the task is gone.
    void finish_stopping_in_background();
    void add_event(int code);
    void add_event_param3(const std::wstring& name1, const std::wstring& value1, const std::wstring& name2,
                          const std::wstring& value2, const std::wstring& name3, const std::wstring& value3);

private:
    std::unique_ptr<Engine> engine_;
};

}  // namespace Core_BitTorrent
