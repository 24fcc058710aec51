#pragma once
// One BitTorrent download. The task owns everything that works on it: the
// piece manager (which owns the file layout), the peer pool, the tracker
// adapter, the web seeds, the P2SP client, the fetch of its .torrent while
// that is still unknown, and the finished-file mover. It holds the torrent's
// metadata, the task's settings, byte totals, run times and events, and runs
// the state machine STOP, RUN, HASH, MOVE: its life (TaskLifeMachine) names
// every state it passes through and holds the one table of its transitions;
// the task feeds it the events of its steps and carries out its actions.
//
// The task never changes state by itself: every change is a target appended
// to its request queue, and its owner decides when the next transition runs
// and calls the task back (task_state_move_on). Every transition passes
// through STOP.
//
// Everything runs on the GUI thread. What ends on other threads (the hash
// check, the mover) comes back as messages posted through the task's own
// sender, so that destroying the task drops them.
#include "core/bittorrent/base/internal_task_event.h"
#include "core/bittorrent/base/disk_fault_batch.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/storage/finished_file_mover_callback.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/bittorrent/task/bittorrent_task_wrapper.h"
#include "core/bittorrent/task/task_life_machine.h"
#include "core/bittorrent/task/task_totals.h"
#include "core/bittorrent/task/task_options.h"
#include "core/common/byte_values.h"
#include "core/common/message_sender.h"
#include "core/common/path.h"
#include "core/common/timer_queue.h"
#include "core/common/timestamp.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Core_Common {
class bencode_tree_t;
class xml_node_t;
}

namespace Core_BitTorrent {

class FinishedFileMover;
struct files_place_t;
struct files_survey_t;
class PieceCacheHandler;
class PieceManage;
class Storage;
class StorageThread;
struct loaded_torrent_t;
struct parsed_detail_t;
class TaskP2SPClientHandler;
class TaskPeerPoolHandler;
class TaskTorrentFetchHandler;
class TaskTrackerHandler;
class TaskWebSeedHandler;

// Why the task cannot run its torrent (the status snapshot's first field).
enum task_error_enum : int {
    task_error_none = 0,
    task_error_torrent_decode = 1,     // the .torrent could not be decoded
    task_error_torrent_too_large = 2,  // the .torrent file is 5 MiB or larger
    task_error_torrent_unreadable = 3,
    task_error_layout = 4,             // the files could not be laid out
    task_error_info_hash = 5,          // no valid info hash
    task_error_no_pieces = 6,          // no "info-pieces"
    task_error_piece_length = 7,       // no "info-piece length", or "info-pieces" of the wrong length
};

// The owner notice after every state action; the wrapper's enumeration has
// no name for it.
constexpr task_notify_enum task_notify_state_action_finished = static_cast<task_notify_enum>(14);

// Why a hash check is due before the next run.
enum task_hash_reason_enum : int {
    hash_reason_none = 0,
    hash_reason_location_changed = 1,  // or "HashBeforeDl" in the detail file
    hash_reason_data_found = 2,        // data on disk before the task ever ran
    hash_reason_files_changed = 3,     // files changed since the last run
};

class BitTorrentTask : public PieceManageCallback, public StorageCallback, public FinishedFileMoverCallback {
public:
    static constexpr const char* auto_save_timer_name = "BitTorrentTask::auto_save";
    static constexpr std::int32_t auto_save_seconds = 300;
    // A .torrent file this large or larger is refused.
    static constexpr std::uint64_t torrent_file_limit = 5242880;
    // The availability answer is recomputed at most this often.
    static constexpr std::int64_t availability_cache_ms = 1000;
    static constexpr const wchar_t* piece_part_suffix = L".piece_part.qm!";

    // storage_thread and cache are shared by every task (not owned). The
    // parts come from their factories.
    BitTorrentTask(StorageThread& storage_thread, PieceCacheHandler& cache);
    // The task must be in STOP: destroying it in another state is a
    // programming error that ends the program.
    ~BitTorrentTask() override;
    BitTorrentTask(const BitTorrentTask&) = delete;
    BitTorrentTask& operator=(const BitTorrentTask&) = delete;

    // --- PieceManageCallback -----------------------------------------------

    void on_me_have_piece(std::int32_t piece, bool fully_selected) override;
    void on_piece_failed(std::int32_t piece) override;
    void on_data_discarded(std::int32_t piece, std::int32_t slice, std::uint32_t length,
                           std::uint32_t source) override;
    void on_task_event(int code) override;
    void on_progress_changed() override;
    // A fault of the disk, from the piece manager or the layout (the one
    // function overrides both callbacks): it becomes the task's current
    // fault (`file_error` of the piece manager holds its error), event 19
    // and the cause go to the log, the task stops and the next start checks
    // the data. The owner is handed the fault (4 first for a full disk)
    // once the disk work queued before it is done, as one report of the
    // batch: the faults of other files meanwhile only count in it
    // (more_files), and faults after it are logged. A start clears it.
    void on_file_error(const disk_fault_t& fault) override;
    // The current fault (the one that last stopped the task in this run);
    // its error is success when none.
    const disk_fault_t& last_disk_fault() const { return last_disk_fault_; }
    void on_file_event(const std::vector<std::int32_t>& files) override;
    // Any thread: only posts the internal event.
    void on_hash_check_finished() override;
    void on_sender_blamed(std::int32_t piece, std::uint32_t serial) override;
    void on_piece_verdict(std::int32_t piece, const piece_verdict_t& verdict) override;
    void on_claim_failed(std::int32_t piece) override;

    // --- StorageCallback -----------------------------------------------------

    const bool* file_encrypted_flag() const override { return &file_encrypted_; }
    bool simple_file_name() const override { return simple_file_name_; }
    const Core_Common::sha1_hash_t& info_hash() const override { return info_hash_; }
    TaskEventLog& event_log() override { return events_; }
    void on_file_info_changed() override;
    void on_writes_done() override;
    void on_block_read(std::int32_t piece, std::uint32_t begin, std::uint32_t length,
                       const boost::shared_ptr<Core_Common::vector_buffer>& data) override;

    // --- FinishedFileMoverCallback -------------------------------------------

    std::wstring save_folder() const override { return save_folder_; }
    std::wstring save_name() const override { return save_name_; }
    Core_Common::path_t move_target() const override { return move_target_; }
    const Storage& storage() const override;
    void set_finish_error(const boost::system::error_code& error) override;
    void set_save_folder(const std::wstring& folder) override { save_folder_ = folder; }
    // Download finished, hash finished, file move finished (GUI thread).
    void on_internal_event(internal_task_event_enum event) override;

    // --- Owner operations (implemented by BitTorrentTaskImpl) ---------------

    // Ask the owner to run the next queued state action.
    virtual void run_next_state_action() = 0;
    // A stop that did the task's files on the storage thread is complete
    // (after its task_notify_state_action_finished).
    virtual void on_stop_completed() {}
    // A start that opened the task's files on the storage thread is
    // complete (after its task_notify_state_action_finished): the task runs,
    // or is stopped with the fault that ended the start.
    virtual void on_start_completed() {}
    // The start asked for while the task was stopping (start_when_stopped).
    virtual void start_after_stop() {}
    // The request queue was cleared.
    virtual void on_state_action_done() = 0;
    virtual void notify_owner(task_notify_enum code) = 0;
    // Hands the owner the fault that stops the task, with the notice.
    virtual void notify_owner_fault(const disk_fault_t& fault) = 0;

    // --- Torrent metadata ----------------------------------------------------

    // Reads and decodes the .torrent (path, else content) and takes what the
    // task needs of it; only the piece data and a missing creator on a
    // second load. True when the task has usable metadata afterwards.
    bool load_torrent();
    // The same first load from the torrent the owner decoded and laid out
    // ahead off its thread (load_torrent_ahead, from the bytes given): they
    // are taken over, nothing is decoded or laid out here. Any other load
    // (a .torrent file, a second load, nothing prepared) is load_torrent's.
    bool load_torrent_from(loaded_torrent_t& loaded);

    // --- State machine -------------------------------------------------------

    // Asks the owner for the next transition unless one is asked already.
    void task_state_change_request();
    // The same, as a message on the GUI thread.
    void post_task_state_change_request();
    // Runs one queued transition (the owner calls it back).
    void task_state_move_on();
    // The stop from RUN is under way: the task's files are still being
    // written, checked and closed on the storage thread, then its detail
    // file written there. The task counts as running until the stop
    // completes; no queued transition runs meanwhile.
    bool stopping() const { return life_.stop_under_way(); }
    // The start from STOP waits for its files to be opened on the storage
    // thread: the task is still stopped and goes to RUN, or stays stopped
    // with the fault, once the outcome is back; no queued transition runs
    // meanwhile.
    bool starting_files() const { return life_.starting(); }
    // Another thread may be at the task's files now or later for work asked
    // already (their paths read there): the task runs, checks or moves its
    // data, stops, opens its files for a start or a change of the file
    // priorities, or closes them again on the storage thread.
    bool disk_work_out() const;
    // File work of the layout's (Storage::run_file_work) is out on the
    // storage thread.
    bool file_work_out() const;
    // Runs `then` on this thread once the layout's file work queued so far
    // is done (at once without the storage thread's worker).
    void after_file_work(std::function<void()> then);
    // Completes a stop under way now, waiting on this thread for the
    // storage thread (the program's end).
    void finish_stopping();
    // The same for a task going away, waiting for nothing: the stop
    // completes here at once (PieceManage::hand_over_stop), a check that
    // still runs hands its end to its thread (hand_over_hash_stop), and a
    // change of the file priorities is called off as ever; what the files
    // and the detail file need is done on those threads afterwards.
    void finish_stopping_in_background();
    // A start asked for while the task stops runs once the stop is complete
    // (start_after_stop); a stop asked for meanwhile calls it off.
    void start_when_stopped(bool start) { start_after_stop_ = start; }
    void clear_request_queue();
    void queue_state(task_run_state_enum target) { request_queue_.push_back(target); }
    // Handling of a finished download once any verification is done.
    void complete_download();
    // A step of the last look before the download is declared complete
    // came back: the next step, or the completion once the sweep is done.
    void on_completion_files_looked_at(bool damaged);
    // The rest of a finished download once its files are finished (the
    // storage thread did that work): the detail file is saved, and once
    // that is written too the completion is told (on_download_state_saved).
    void on_download_files_finished();
    void on_download_state_saved();
    static std::wstring state_name(int state);
    std::wstring queue_text() const;

    // --- Detail file ---------------------------------------------------------

    void task_detail_file_save();
    // The detail file's document as task_detail_file_save writes it; with
    // `status_later` its "BitFieldStatus" element is left empty, for the
    // piece table's owner of the moment to fill in.
    detail_save_t build_detail_save(bool status_later);
    // peers_only: just the remembered peers (at every start).
    bool task_detail_file_load(bool peers_only);
    // The whole load from the detail file's contents, read by the owner
    // off its thread from the task's detail path: nothing is read here.
    bool task_detail_file_load_from(const std::vector<char>& bytes);
    // The same from the document and its file list the owner prepared ahead
    // off its thread (parse_detail_ahead): they are taken over, nothing is
    // parsed or laid out here.
    bool task_detail_file_load_parsed(parsed_detail_t& parsed);
    // The same over a detail document already read (the file's root); a
    // file list `built` from it ahead is taken over (see
    // PieceManage::load_bitfield_status).
    bool task_detail_read(const Core_Common::xml_node_t& root, bool peers_only, Storage* built_file_list = nullptr,
                          bool built_tiles = false);
    // The torrent the task is resumed for, decoded, when it is in memory
    // (null otherwise): the detail file is held to its layout.
    std::shared_ptr<const Core_Common::bencode_tree_t> torrent_for_detail_check();
    // The layout taken from the detail file is the torrent's; a misfit is
    // logged.
    bool layout_fits_torrent(const Core_Common::bencode_tree_t& tree);
    // The detail file under `root` describes that torrent's layout, or no
    // torrent is at hand to tell; a misfit is logged.
    bool detail_fits_torrent(const Core_Common::xml_node_t& root, const Storage* built_file_list);
    // The detail file's peer list as this task last read it there or handed
    // it over to be written there (null: the file had none), and the file it
    // belongs to. A start takes its remembered peers from it instead of
    // reading the whole file again, thousands of file entries with it, on
    // the GUI thread; another path, or a read that failed, reads the file.
    // Forgotten when the file is deleted.
    void keep_peer_list(std::unique_ptr<Core_Common::xml_node_t> list);
    void forget_peer_list();

    // --- Queries and small operations ---------------------------------------

    std::uint32_t elapsed_seconds() const;
    std::uint32_t elapsed_download_seconds() const;
    bool is_super_seeding() const;
    bool is_restricted() const;
    bool has_playable_file() const;
    void mark_playable_stale() { playable_dirty_ = true; }
    std::int32_t availability_percent() const;
    // The slice-request throttle of every requester (see the definitions).
    bool cache_over_limit();
    bool cache_below_resume();
    void apply_rate_limits();
    // A private torrent exchanges no peers and takes no other sources.
    void switch_off_private_options();
    void clear_all_files();
    // The owner declares the data at the save location complete.
    void mark_data_complete();
    // Of a stopped task with nothing queued: when its start would check the
    // data at the save location first, the check (HASH, STOP) is queued now,
    // so that the data kept by a run that ended without saving its state
    // shows before the start. The piece-part file is read on the storage
    // thread first, then the files are looked at there as for a check (their
    // survey, the .torrent, the save folder's volume), and the decision is
    // taken once that look is back (at once without a save location); a
    // start, a stop or another request meanwhile drops it. True when the
    // check was queued, or the decision waits for that read or look.
    bool check_existing_data();
    bool existing_data_decision_out() const { return existing_data_decision_out_; }
    // The check of the data runs: its look at the files, when it was
    // admitted without one, and its files' preparation included.
    bool check_running() const;
    // A check of the data asked for waits for its look at the files (see
    // task_state_change_request): the task is stopped, and a start asked
    // for meanwhile runs after the check, as during it.
    bool check_waits_for_survey() const {
        return request_waits_for_survey_ && !request_queue_.empty() && request_queue_.front() == task_state_hash;
    }
    // A stopped task that is about to ask to run has its files surveyed
    // (Storage::survey_files) on the storage thread first: `request_run`
    // follows on the GUI thread once the survey is back, and the start
    // action takes the survey for its looks at the disk. False (nothing
    // handed over) when the task asks at once. A survey that comes back
    // after a stop or another request is dropped, and so is its start.
    bool survey_files_before_start(std::function<void()> request_run);
    // Calls a survey's start off; its work goes on on the storage thread and
    // its outcome, when its message comes, starts nothing. True when a
    // queued RUN was waiting for that survey (see task_state_change_request):
    // its request is the caller's to drop.
    bool cancel_files_survey();
    // A start that still waits for its survey, nothing asked for yet, is
    // called off (true): its caller asks for it again.
    bool call_off_start_survey();
    // Changes of the files on disk are applied to the pieces (STOP only). A
    // survey (fitting, applied) stands for the looks at the files.
    void check_files_when_stopped(const files_survey_t* survey = nullptr);
    // save folder / save name / save name + ".piece_part.qm!".
    std::wstring piece_part_path() const;

    // Event log.
    void add_event(int code) { events_.add_event(code); }
    void add_event_param(int code, const std::wstring& name, const std::wstring& value) {
        events_.add_event_param(code, name, value);
    }
    void debug_info(const std::wstring& text) { events_.debug_info(text); }
    void debug_warning(const std::wstring& text) { events_.debug_warning(text); }
    void debug_error(const std::wstring& text) { events_.debug_error(text); }
    void add_tracker_log(const std::wstring& text, int key, int code) { events_.add_tracker_log(text, key, code); }
    const std::vector<task_event_t>& event_log_entries() const { return events_.events(); }

    // --- Parts ---------------------------------------------------------------

    PieceManage& piece_manage() { return *piece_manage_; }
    const PieceManage& piece_manage() const { return *piece_manage_; }
    TaskPeerPoolHandler* peer_pool() const { return peer_pool_.get(); }
    // The task's files and their extra sources once its torrent is loaded,
    // else null: what the extra-source client works on.
    Storage* loaded_files();
    TaskTrackerHandler* tracker() const { return tracker_.get(); }
    TaskWebSeedHandler* web_seeds() const { return web_seeds_.get(); }
    TaskP2SPClientHandler* p2sp_client() const { return p2sp_client_.get(); }
    TaskTorrentFetchHandler* torrent_fetch() const { return torrent_fetch_.get(); }
    FinishedFileMover& mover() const { return *mover_; }
    // Creates the fetch of the .torrent (none without a fetch factory).
    void create_torrent_fetch();
    // The fetch has done its work: the task has its metadata from now on.
    void remove_torrent_fetch();

    // --- State and settings (read and set by the wrapper and the owner) ------

    // A torrent held in memory instead of a file, with its decoding when
    // the owner decoded these bytes ahead off its thread (null: each load
    // decodes them).
    const std::string& torrent_content() const { return torrent_content_; }
    void set_torrent_content(const std::string& bytes,
                             std::shared_ptr<const Core_Common::bencode_tree_t> decoded = nullptr) {
        torrent_content_ = bytes;
        decoded_content_ = std::move(decoded);
    }
    // Takes a fetched torrent as the task's own and loads it; on success the
    // task counts as created now, on failure the bytes are dropped again.
    bool load_fetched_torrent(const std::string& bytes);
    const boost::posix_time::ptime& creation_date() const { return creation_date_; }
    // The share service's verdict (it supervises the torrent or a file of it).
    void set_service_restricted(bool restricted) { service_restricted_ = restricted; }
    // Marked by whatever changes the file entries; the task information
    // recomputes its digest answer when it finds it set.
    bool file_info_changed() const { return file_info_changed_; }
    // Where the owner asks the finished files to go; chosen while it handles
    // the selection-complete notice (empty: they stay).
    void set_move_target(const Core_Common::path_t& target) { move_target_ = target; }

    // A stop under way is not complete before its detail file is written:
    // the task reads as running until then, whatever its own steps say.
    task_run_state_enum state() const;
    const std::vector<int>& request_queue() const { return request_queue_; }
    bool change_requested() const { return change_requested_; }
    int error_code() const { return error_code_; }
    void set_error_code(int code) { error_code_ = code; }
    const std::string& metadata() const { return metadata_; }
    bool has_metadata_bytes() const { return !metadata_.empty(); }

    // Where the task's .torrent and detail file lie (set by its owner).
    const std::wstring& torrent_path() const { return torrent_path_; }
    void set_torrent_path(const std::wstring& path) { torrent_path_ = path; }
    const std::wstring& detail_file_path() const { return detail_file_path_; }
    void set_detail_file_path(const std::wstring& path) { detail_file_path_ = path; }

    // What the torrent (or the detail file) says of itself.
    int code_page() const { return code_page_; }
    bool code_page_decided() const { return code_page_decided_; }
    const boost::posix_time::ptime& torrent_creation_date() const { return torrent_creation_date_; }
    const std::string& created_by() const { return created_by_; }
    bool is_private() const { return is_private_; }
    void set_private(bool is_private) { is_private_ = is_private; }
    const boost::posix_time::ptime& finish_date() const { return finish_date_; }
    const std::wstring& comment() const { return comment_; }
    void set_comment(const std::wstring& text) { comment_ = text; }
    bool publisher_embedded() const { return publisher_embedded_; }
    const std::wstring& publisher() const { return publisher_; }
    // Wire form.
    const std::string& publisher_url() const { return publisher_url_; }
    // The publisher as the user or the torrent names it.
    void set_publisher(const std::wstring& name, const std::string& url, bool embedded) {
        publisher_ = name;
        publisher_url_ = url;
        publisher_embedded_ = embedded;
    }
    // Set by the wrapper's start from its owner's answer; only in force with
    // the core language "zh_CN" (as is the share service's restriction).
    void set_owner_restricted(bool restricted) { owner_restricted_ = restricted; }

    // The task's options (from its detail file; a private torrent switches
    // its other sources off).
    const task_options_t& options() const { return options_; }
    void set_options(const task_options_t& options) { options_ = options; }

    // What the task's runs counted (kept in its detail file).
    const task_totals_t& totals() const { return totals_; }
    // Totals carried over from elsewhere.
    void set_totals(const task_totals_t& totals) { totals_ = totals; }

    // Progress flags.
    bool torrent_loaded() const { return torrent_loaded_; }
    // The files at the save location are the task's own.
    bool has_run() const { return has_run_; }
    // The next start takes the data at the save location as it is.
    bool skip_existing_file_check() const { return skip_existing_file_check_; }
    // The download-finished event of this run is posted.
    bool completion_posted() const { return completion_posted_; }
    void set_completion_posted(bool posted) { completion_posted_ = posted; }
    // Why a hash check is due before the next run (task_hash_reason_enum).
    int hash_reason() const { return hash_reason_; }
    void set_hash_reason(int reason) { hash_reason_ = reason; }
    // 0 not asked, 2 skip the check, else check.
    int owner_hash_answer() const { return owner_hash_answer_; }
    void set_owner_hash_answer(int answer) { owner_hash_answer_ = answer; }
    // A fault of the disk stopped the task: its next start checks what is
    // on disk first.
    bool check_after_fault() const { return check_after_fault_; }

protected:
    // The state machine's six actions.
    void task_action_start();
    // The start's steps once its files are prepared (or failed to be, when
    // false, which ends the start stopped), and then its run's own.
    bool files_prepared(bool prepared);
    void start_running();
    void task_action_stop();
    void task_action_hash();
    // The check's own start once a look at the files is in hand (or none
    // can be had): the .torrent, the save path, then the files' preparation.
    void begin_check();
    void task_action_hash_stop();
    // The check's files are opened on the storage thread (what prepare
    // returns): the check starts, or ends at once when it cannot.
    void on_check_files_prepared(bool prepared);
    // The hash stop's part once the check's thread is done: the piece
    // manager's stop, without a wait, as a running task's.
    void begin_hash_stop();
    // What the hash stop records, on the window's thread once the files are
    // done and the detail file can still go to the storage thread.
    void record_hash_stop();
    void task_action_move();
    void task_action_move_stop();
    // The rest of a transition once its action is done: a fault queues the
    // stop, and the owner hears that the action finished.
    void finish_state_move();
    // A stopped task's files prepared for a change of its file priorities
    // without a wait on the disk here: the looks a start takes (the files'
    // survey, the .torrent) handed to the storage thread, then the torrent
    // loaded, the changes of the files on disk applied and the files
    // finished and opened there (PieceManage::prepare_in_background). `then`
    // gets whether the piece manager is prepared, once the outcome is back
    // (false, nothing prepared, when a start asked for before went ahead
    // meanwhile); a step of the state machine asked for meanwhile is taken
    // after it. Without a save location the task looks and opens here, as
    // before.
    void prepare_files_for_change(std::function<void(bool prepared)> then);
    // The task goes away (finish_stopping): the change's work still queued is
    // dropped and `then` never runs; the one under way is not waited for,
    // what it opens being closed after it on the storage thread.
    void call_off_files_for_change();
    // The stop of a check that still runs, for a task going away: the task
    // is stopped here as once the check is over (the detail file asks for
    // the check again), and what the check's end leads to is its thread's
    // (PieceManage::end_check_in_background). False when no check's thread
    // runs: the stop goes the usual way.
    bool hand_over_hash_stop();
    // The storage thread is done with the files of a stop: it completes.
    void end_stop();
    // What a stop does once the files are done (at once without them): the
    // two halves below.
    void finish_stop();
    // The stopped task is told to the tracker and saved (its own state is
    // STOP from here on; a stop under way still reads as running until it
    // completes).
    void record_stop();
    // The peers are let go of and a queued request is asked for.
    void release_stopped();

    void stamp_creation_date();
    // The name of the data below the save folder (the owner's choice).
    void set_save_name(const std::wstring& name) { save_name_ = name; }
    // The owner's new save location, without a look at the disk here: the
    // entries are laid out under it, and the place left, when a file lay
    // there, has the data checked before the next run. Whether one did, and
    // the entries' unfinished suffixes under the new place, are looked at
    // on the storage thread and taken when that message comes back.
    void set_save_location(const std::wstring& folder, const std::wstring& name);

private:
    // The task's own steps' state: a stop under way has recorded the stop
    // already while state() still reads RUN until it completes.
    task_run_state_enum own_state() const;
    // Hands the machine an event of the task's life and carries out the
    // actions of its transition. A refused event changes nothing.
    void life_event(task_life_event_enum event);
    void carry_out(task_life_action_enum action);

    bool file_encrypted_ = false;
    bool simple_file_name_ = false;
    std::wstring save_folder_;
    std::wstring save_name_;
    Core_Common::sha1_hash_t info_hash_;

    // Posts the download-finished event once the selection is complete and
    // every verified piece is counted (at most once per run).
    void post_completion_when_done();
    // Hands the gathered faults to the owner as one report once no disk
    // work of the task is queued (after at most fault_report_waits waits
    // for it), unless a start ended that batch (`round`) or it was told.
    void tell_fault_batch(std::uint64_t round, int waits);
    static constexpr int fault_report_waits = 100;
    enum hash_need_enum { hash_need_none, hash_need_check, hash_need_folder_unusable };
    // Whether the data at the save location must be checked before the task
    // runs (the hash reason says why). An unusable folder is recorded as the
    // file error, with its event, when record_failure.
    // With a survey (fitting, applied) its findings stand for the looks at
    // the files.
    // The save folder's volume is asked about on the storage thread when the
    // start came with its survey (start_folder_).
    hash_need_enum hash_check_need(bool record_failure, const files_survey_t* survey = nullptr);
    void add_hash_check_event();
    // check_existing_data's look at the files once the piece-part file's
    // records are back: the looks a check takes, on the storage thread (as
    // a start's), the decision once they are back (at once without a save
    // location).
    void look_for_existing_data(std::uint64_t round);
    // Whether check_existing_data's decision still stands: no start, stop
    // or other request came since it was asked for.
    bool existing_data_check_wanted() const;
    // The decision, with start_survey_ and the rest of the look in hand.
    void queue_existing_data_check();
    // What the storage thread found at the place left numbered `number`:
    // when a file lay there the data is checked before the next run.
    void settle_location_left(std::uint64_t number, bool found);
    // The places left whose look has not come back yet, looked at here by
    // a step that decides on a check before it (a detail save has them
    // looked at with its work on the storage thread).
    void look_at_locations_left_here();
    // The data is checked before the next run: the save location changed
    // with files at the place left.
    void note_location_changed();
    // The hash decision of the start action; false when the start ends here.
    bool decide_hash_check(const files_survey_t* survey);
    // The storage thread's pending writes (of every task), whole MiB.
    std::uint64_t pending_write_mib() const;
    // The running counters of the pool go into the totals.
    void take_run_counters();
    void register_in_task_map();
    void unregister_from_task_map();
    bool parse_torrent(Core_Common::bencode_tree_t& tree);
    // The .torrent file read whole within torrent_file_limit (any thread):
    // its bytes, or the task error that tells why not.
    struct torrent_read_t {
        std::wstring path;
        std::vector<char> bytes;
        int error = task_error_none;
    };
    static torrent_read_t read_torrent_file(const std::wstring& path);
    // Whether the save folder's volume answers (Core_Common::get_volume_info),
    // asked on any thread, and the error when it does not.
    struct folder_look_t {
        std::wstring folder;
        bool usable = false;
        boost::system::error_code error;
    };
    // The looks at the disk a start takes, handed to the storage thread: the
    // files' survey, the .torrent read and the save folder's volume. `then`
    // runs on the GUI thread once they are back, with start_survey_,
    // start_torrent_ and start_folder_ set for its length, unless a stop or
    // another request called the start off meanwhile
    // (cancel_files_survey). False (nothing handed over) when the task has
    // no save location yet. A look for a check of the data (not for_run)
    // leaves the detail file.
    bool hand_over_start_look(std::function<void()> then, bool for_run = true);
    // The same looks for any step (a start, a check, a change of the file
    // priorities of a stopped task), the entries laid out under the task's
    // save location first; `then` runs whatever happened meanwhile. The
    // detail file is read too with_detail.
    bool hand_over_disk_look(std::function<void()> then, bool with_detail = true);
    static folder_look_t look_at_folder(const std::wstring& folder);
    // Where the task's entries lie: its save folder joined with its name.
    std::wstring save_location() const;
    // The detail file read whole (any thread).
    struct detail_read_t {
        std::wstring path;
        bool loaded = false;
        std::vector<char> bytes;
    };
    static detail_read_t read_detail_file(const std::wstring& path);
    // task_detail_file_load with the file's read given (null: read here or
    // taken from a start's look).
    bool load_detail(bool peers_only, detail_read_t* given, parsed_detail_t* parsed = nullptr);
    // The code page of the torrent's plain texts: the one it names (its
    // UTF-8 name or its "encoding"), else the task's; decided when named.
    struct code_page_t {
        int page = 0;
        bool decided = false;
    };
    code_page_t torrent_code_page(const Core_Common::bencode_tree_t& tree) const;
    void take_first_load(const Core_Common::bencode_tree_t& tree);
    // The part of load_torrent after the decode; a layout `built` ahead in
    // the torrent's code page is taken over.
    bool take_torrent(const Core_Common::bencode_tree_t& tree, Storage* built);
    // load_torrent from the bytes given decoded ahead (the log reads as for
    // a decode here).
    bool take_decoded_content(const Core_Common::bencode_tree_t& tree, Storage* built);
    // The bytes given were decoded ahead and are loaded as given (within
    // the limit a file is held to).
    bool content_decoded_ahead() const;

    std::wstring torrent_path_;
    std::wstring detail_file_path_;
    int code_page_ = 65001;
    bool code_page_decided_ = false;
    boost::posix_time::ptime torrent_creation_date_;
    std::string created_by_;
    bool is_private_ = false;
    // Set by the wrapper's start from its owner's answer; only in force with
    // the core language "zh_CN" (as is the share service's restriction).
    bool owner_restricted_ = false;
    boost::posix_time::ptime finish_date_;
    std::wstring comment_;
    bool publisher_embedded_ = false;
    std::wstring publisher_;
    std::string publisher_url_;  // wire form
    // Progress flags.
    bool torrent_loaded_ = false;
    bool has_run_ = false;  // the files at the save location are the task's own
    bool skip_existing_file_check_ = false;
    bool hash_pending_ = false;  // "HashPending"
    bool completion_posted_ = false;
    bool post_download_hash_ = false;
    int hash_reason_ = hash_reason_none;
    int owner_hash_answer_ = 0;  // 0 not asked, 2 skip the check, else check
    // A fault of the disk stopped the task: its next start checks what is
    // on disk first.
    bool check_after_fault_ = false;
    task_options_t options_;
    task_totals_t totals_;
    Core_Common::timer_handle auto_save_timer_;
    std::string torrent_content_;
    // torrent_content_ decoded once ahead, immutable: every load takes it
    // instead of decoding the bytes again.
    std::shared_ptr<const Core_Common::bencode_tree_t> decoded_content_;
    boost::posix_time::ptime creation_date_;
    bool service_restricted_ = false;
    bool file_info_changed_ = true;
    Core_Common::path_t move_target_;
    disk_fault_t last_disk_fault_;
    // The faults gathered for the one report to the owner.
    DiskFaultBatch fault_batch_;
    int error_code_ = task_error_none;
    // The task's life: the state it is in, and the table of its steps.
    TaskLifeMachine life_;
    std::vector<int> request_queue_;
    bool change_requested_ = false;
    // A check admitted without a look at the files in hand (its look came
    // back before the task pool had room for it) waits in its state
    // (check_looking) for a look of its own, of round check_look_round_; a
    // stop meanwhile waits for it as for the check, and a stop made at once
    // drops it.
    std::uint64_t check_look_round_ = 0;
    bool start_after_stop_ = false;
    // check_existing_data's decision waits for the piece-part file's read
    // or its look at the files, of the round existing_data_round_.
    bool existing_data_decision_out_ = false;
    std::uint64_t existing_data_round_ = 0;
    // The save locations the task left while files may have lain there
    // (set_save_location), numbered in order, until the storage thread's
    // look tells whether any did.
    struct location_left_t {
        std::uint64_t number = 0;
        std::shared_ptr<const files_place_t> place;
    };
    std::vector<location_left_t> locations_left_;
    std::uint64_t locations_left_count_ = 0;
    bool in_task_map_ = false;
    std::string metadata_;
    // Reading a stopwatch is not const in its interface.
    mutable Core_Common::timestamp_manual run_watch_;
    TaskEventLog events_;
    // Answer caches.
    mutable bool playable_ = false;
    mutable bool playable_dirty_ = true;
    mutable std::int32_t availability_ = 0;
    mutable Core_Common::timestamp_auto availability_watch_;
    mutable bool availability_known_ = false;
    bool throttled_ = false;

    // Declared last: destroyed first, in reverse order, before the members
    // their code may reach. The message sender goes before the parts so
    // that no posted work runs against a half-destroyed task.
    std::unique_ptr<FinishedFileMover> mover_;
    std::unique_ptr<TaskTorrentFetchHandler> torrent_fetch_;
    std::unique_ptr<TaskP2SPClientHandler> p2sp_client_;
    std::unique_ptr<TaskWebSeedHandler> web_seeds_;
    std::unique_ptr<TaskTrackerHandler> tracker_;
    // Retired as the task goes: the storage thread may still finish work of
    // it, which the task's going does not wait for.
    std::unique_ptr<PieceManage, piece_manage_retire_t> piece_manage_;
    std::unique_ptr<TaskPeerPoolHandler> peer_pool_;
    Core_Common::message_sender sender_;
    // The survey the current start came with (see survey_files_before_start).
    std::shared_ptr<files_survey_t> start_survey_;
    // The .torrent file as the survey read it, for the same start.
    std::shared_ptr<torrent_read_t> start_torrent_;
    // The save folder's volume as the survey found it, for the same start.
    std::shared_ptr<folder_look_t> start_folder_;
    // The detail file as the survey read it when the start has no peer list
    // kept for it.
    std::shared_ptr<detail_read_t> start_detail_;
    // A queued RUN waits for its survey before it is asked for.
    bool request_waits_for_survey_ = false;
    std::uint64_t survey_round_ = 0;
    bool survey_out_ = false;  // a start waits for the survey of round survey_round_
    // The files are being prepared for a change of the file priorities
    // (prepare_files_for_change), in the round change_files_round_.
    bool change_files_out_ = false;
    std::uint64_t change_files_round_ = 0;
    // A step of the state machine waits for that change.
    bool move_on_after_change_ = false;
    // See keep_peer_list.
    bool peer_list_kept_ = false;
    std::unique_ptr<Core_Common::xml_node_t> kept_peer_list_;
    std::wstring kept_peer_list_path_;
};

}  // namespace Core_BitTorrent
