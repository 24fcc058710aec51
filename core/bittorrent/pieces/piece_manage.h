#pragma once
// The piece manager of one BitTorrent task. It knows, for every piece,
// whether it is missing, being fetched, present and verified, or present
// but unchecked, and for every partially downloaded piece the state of each
// 16384-byte slice (PieceManageData holds all of it). Peers and extra sources
// hand it the blocks they receive and read blocks from it to upload; it
// verifies completed pieces by SHA-1, writes data through the piece cache
// and the storage thread, and tells its task what happened through
// PieceManageCallback.
//
// The task creates it, prepares it when the download starts (the files are
// opened and the repeating 1-second "PieceManage" timer takes finished
// writes back) and stops it when the download stops. GUI thread only.
#include "core/bittorrent/pieces/piece_manage_data.h"
#include "core/common/message_sender.h"
#include "core/common/pool_allocate_fast.h"
#include "core/common/string_utils.h"
#include "core/common/thread_basic.h"
#include "core/common/timer_queue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Core_Common {
class bencode_tree_t;
class xml_node_t;
}  // namespace Core_Common

namespace Core_BitTorrent {

struct files_survey_t;
class PieceManage;

// A save of the task's detail file whose "BitFieldStatus" element is filled
// in later, where the piece table may be read (the check's thread once the
// check is over): the whole document, its file list and that element of
// it, where it goes and the look made with its files' part (or null).
struct detail_save_t {
    std::shared_ptr<Core_Common::xml_node_t> root;
    Core_Common::xml_node_t* file_list = nullptr;
    Core_Common::xml_node_t* status = nullptr;
    std::wstring path;
    std::function<void()> look_first;
};

// The deleter of a task's piece manager (PieceManage::retire).
struct piece_manage_retire_t {
    void operator()(PieceManage* manage) const;
};

class PieceManage : public Core_Common::pool_allocate_fast<PieceManage, 32, 4096> {
public:
    static constexpr const char* timer_name = "PieceManage";
    static constexpr std::uint32_t timer_interval_ms = 1000;
    static constexpr const char* hash_thread_name = "HASH_CHECH_ThreadProc";

    // task: the owner of the files; callback: the task side; storage_thread
    // and cache are shared by every task. None owned.
    PieceManage(StorageCallback* task, PieceManageCallback* callback, StorageThread& storage_thread,
                PieceCacheHandler& cache);
    // The owner stops the piece manager first: destroying a prepared one is
    // a programming error that ends the program (crash). A running hash
    // check is cancelled and waited for.
    virtual ~PieceManage();
    PieceManage(const PieceManage&) = delete;
    PieceManage& operator=(const PieceManage&) = delete;

    // Ends the piece manager of a task going away. Without the storage
    // thread's worker it is deleted. Else nothing waits for another thread:
    // the manager is ended as the destructor ends it, its queued work
    // dropped but for the detail saves (and but for a stop's work, handed
    // over as by hand_over_stop), and no message of it runs any more; the
    // storage thread keeps it until the worker is past the work still done
    // for it (the work under way, the saves, the check worker let go of the
    // layout), the whole check's thread until the check is over, and the
    // last of them has it deleted on the GUI thread.
    static void retire(PieceManage* manage);

    // The whole table, for the piece manager's own folder and for tests,
    // fuzzers and benchmarks only; everything else asks the operations below.
    PieceManageData& data() { return *data_; }
    const PieceManageData& data() const { return *data_; }

    // --- The table's figures -------------------------------------------------
    std::uint64_t total_length() const { return data_->total_length(); }
    std::uint32_t piece_length() const { return data_->piece_length(); }
    bool valid_piece(std::int32_t piece) const { return data_->valid_piece(piece); }
    // The last piece may be short; `piece` must be valid.
    std::uint32_t piece_size(std::int32_t piece) const { return data_->piece_size(piece); }
    std::uint64_t piece_offset(std::int32_t piece) const { return data_->piece_offset(piece); }
    std::int32_t piece_of_offset(std::uint64_t offset) const { return data_->piece_of_offset(offset); }
    // Wanted: selected and not present.
    bool has_piece(std::int32_t piece) const { return data_->has_piece(piece); }
    // Present and verified; `piece` must be valid.
    bool is_verified(std::int32_t piece) const { return data_->state_of(piece) == Core_BitTorrent::piece_verified; }
    std::uint64_t bytes_left() const { return data_->bytes_left(); }
    std::uint32_t selection_permille() const { return data_->selection_permille(); }
    std::uint32_t torrent_permille() const { return data_->torrent_permille(); }
    std::int32_t availability_percent() const { return data_->availability_percent(); }
    // Nesting count of prepare (0: the task's files are not in use).
    std::int32_t prepare_count() const { return data_->prepare_count(); }
    // The task's file layout.
    Storage& storage() { return data_->storage(); }
    const Storage& storage() const { return data_->storage(); }
    // Selected pieces still wanted, and the bytes of the selection.
    std::uint32_t missing_count() const { return data_->missing_count(); }
    std::uint64_t selected_bytes() const { return data_->selected_bytes(); }
    // The piece-part file keeps data of some boundary piece.
    bool has_piece_parts() const;
    // Each file's present bytes counted again from the present pieces.
    void recompute_present_bytes() { data_->recompute_present_bytes(); }

    // --- The task's disk fault and queued disk work -------------------------
    // The last fault of the disk told to the task, which records the one
    // that stops it and clears it when it starts again.
    const boost::system::error_code& file_error() const { return data_->file_error(); }
    void set_file_error(const boost::system::error_code& error) { data_->set_file_error(error); }
    void clear_file_error() { data_->clear_file_error(); }
    // The storage thread's worker runs: work queued now is done there.
    bool storage_worker_running() const { return data_->storage_worker_running(); }
    // A write or work on the files of the task is queued or being done.
    bool has_queued_writes() const { return data_->has_queued_writes(); }
    // What all tasks have queued for the files, in bytes.
    std::uint64_t queued_write_bytes() const { return data_->queued_write_bytes(); }
    // `then` runs on the GUI thread once the storage thread is past the
    // task's work queued so far (PieceManageData::after_queued_work).
    void after_queued_work(std::function<void()> then) { data_->after_queued_work(std::move(then)); }
    // Takes the storage thread's finished writes of this task.
    void drain_completed_writes() { data_->drain_completed_writes(); }
    // The task's queued work done (without the worker) or waited for.
    void finish_queued_work() { data_->finish_queued_work(); }
    // The task's queued work ended (a task going away) or dropped (called
    // off while the task stays); see PieceManageData.
    void end_queued_work() { data_->end_queued_work(); }
    void drop_queued_work() { data_->drop_queued_work(); }
    // The files count as closed at once and are closed on the storage
    // thread after the work queued before.
    void close_files_after_queued_work() { data_->close_files_after_queued_work(); }
    // A read of the piece-part file still owed is made here and now.
    void settle_piece_part_load() { data_->settle_piece_part_load(); }

    // --- The detail file's claims -------------------------------------------
    // What the detail file says is present counts as claims until checked.
    void take_detail_claims() { data_->take_detail_claims(); }
    // Claims on files that cannot hold them are dropped (true when any was).
    bool drop_unfitting_claims(const files_survey_t* survey = nullptr) {
        return data_->drop_unfitting_claims(survey);
    }

    // --- The sources' bookkeeping ---------------------------------------------
    // A connected source announced (lost) one piece or a whole bit field:
    // availability and the buckets follow. Only bit fields added are removed.
    void availability_inc(std::int32_t piece) { data_->availability_inc(piece); }
    void availability_dec(std::int32_t piece) { data_->availability_dec(piece); }
    void add_peer_bitfield(const BitField& field) { data_->add_peer_bitfield(field); }
    void remove_peer_bitfield(const BitField& field) { data_->remove_peer_bitfield(field); }
    // The bit field holds a piece we want.
    bool peer_has_needed_piece(const BitField& field) const { return data_->peer_has_needed_piece(field); }
    // A request was cancelled or its source left; true when the piece left
    // the requested state.
    bool release_slice_request(std::int32_t piece, std::uint32_t offset, std::uint32_t length) {
        return data_->release_slice_request(piece, offset, length);
    }
    // Forgets one BitTorrent source's requests on a partial piece.
    void drop_piece_source(std::int32_t piece, std::uint32_t identity) { data_->drop_piece_source(piece, identity); }
    // Partly downloaded: the piece has a slice record.
    bool is_partial(std::int32_t piece) const { return data_->slice_record(piece) != nullptr; }
    // The requests counted on the partial piece name that source (kind,
    // identity) and no other; false for a piece without a slice record.
    bool only_source_of(std::int32_t piece, std::int32_t kind, std::uint32_t identity) const;

    std::uint32_t piece_count() const { return data_->piece_count(); }
    const std::wstring& get_torrent_name() const { return data_->storage().name(); }
    // Null beyond the file list.
    CFileEntry* get_file(std::size_t index) const;
    // 0 for an index beyond the availability table.
    std::uint16_t get_availability(std::int32_t piece) const;
    std::uint64_t downloaded_bytes() const { return data_->downloaded_bytes(); }
    // Every selected piece present, none of them a claim of the detail file
    // still to be checked.
    bool is_complete() const { return data_->selection_permille() == 1000 && !data_->claims_pending(); }
    void get_bitfield_bytes(std::vector<std::uint8_t>& out, bool empty) const {
        data_->get_bitfield_bytes(out, empty);
    }

    // The next slice a BitTorrent peer (source) is asked for, among the
    // pieces of its bit field; current_piece is the piece it fetched last
    // (-1 for none) and skip its duplicate test (see
    // is_slice_requested_p2sp_conv_func_type). True when a slice was chosen:
    // it is marked requested and counted as the peer's request on the piece.
    bool pick_block_for_peer(const BitField& have, std::int32_t current_piece,
                             const is_slice_requested_p2sp_conv_func_type& skip, std::uint32_t source,
                             std::int32_t& piece, std::uint32_t& offset, std::uint32_t& length);
    // As pick_block_for_peer, for a peer whose data failed a check before:
    // only its own piece while no other source takes part in it, else a piece
    // nobody has touched, never a duplicate. Each piece it sends is then its
    // data alone, and a bad one is blamed on it the moment it is checked
    // rather than once the piece passes with other data.
    bool pick_block_alone_for_peer(const BitField& have, std::int32_t current_piece, std::uint32_t source,
                                   std::int32_t& piece, std::uint32_t& offset, std::uint32_t& length);

    // A block from a BitTorrent peer (source: its serial). False when it
    // completed the piece and the piece failed its hash check; true
    // otherwise. still_requested tells whether other requests on the block's
    // slice remain (end game: cancel them). The senders of bad data are
    // blamed through PieceManageCallback::on_sender_blamed.
    bool save_block(std::uint32_t source, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                    const char* data, std::int32_t rank, bool& still_requested);
    // A block for uploading: read_block_result_enum.
    int read_block(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                   boost::shared_ptr<Core_Common::vector_buffer>& data, std::int32_t rank) {
        return data_->read_block(piece, offset, length, data, rank);
    }

    // Builds the files from the torrent (with rebuild; plain names in
    // code_page, as Storage::load_from_torrent takes it) and loads the piece
    // table and the piece hashes; failures are told to the task as events
    // 0, 1 and 2. With rebuild, a layout `built` from this torrent in this
    // code page ahead (any thread) is taken over instead of building it.
    bool load_torrent_pieces(const Core_Common::bencode_tree_t& torrent, bool rebuild,
                             unsigned code_page = Core_Common::code_page_ansi, Storage* built = nullptr);
    // Sequential download of the sequential file on or off; while prepared
    // the file priorities are applied again (which decides the file anew and
    // reshuffles the buckets).
    void set_sequential_enabled(bool enabled);
    // Percent of a file's head and tail pieces that are present (how far a
    // video can be previewed): 0 beyond the file list, 100 for an empty file.
    std::uint32_t preview_percent(std::size_t file) const { return data_->preview_percent(file); }

    // Where the task keeps its piece-part file: the list of boundary pieces
    // is rebuilt and filled from it (or from the pieces when it cannot be
    // read).
    void set_piece_part_path(const std::wstring& path);
    // The same, the file read on the storage thread (see
    // PieceManageData::set_piece_part_path_later; `then` once its records
    // are taken).
    void set_piece_part_path_later(const std::wstring& path, std::function<void()> then = nullptr);
    // For a check of the data about to start: the check reads the file on
    // its own thread (PieceManageData::set_piece_part_path_for_check).
    void set_piece_part_path_for_check(const std::wstring& path);

    // Where the download lies: the file layout takes the path, with a
    // survey of the files made for that path off the GUI thread. When the
    // survey fits the entries it stands for the unfinished-suffix decisions
    // (true), else they are made here against the disk (false).
    bool set_save_path(const std::wstring& path, const files_survey_t* survey);
    // Files first..last get the priority (-1 skips them) and the pieces
    // follow; boundary pieces move into the piece-part file when the first
    // file is skipped and back into the files when skipped files return.
    // While prepared, a file's data must be on disk before it is skipped
    // (write_out_cached_pieces first).
    void set_file_priorities(std::uint32_t first, std::uint32_t last, std::int32_t priority);
    // Every cached piece goes to the storage thread as writes, and once the
    // storage thread's message says they are done the pieces that waited for
    // their writes are checked and the finished writes taken; rounds follow
    // until a round leaves no unwritten cached block and no queued write of
    // the task, and then `then` runs (at once when not prepared). The window's thread waits for nothing. A
    // call while one is under way adds its `then`, run in order.
    void write_out_cached_pieces(std::function<void()> then);
    // A write_out_cached_pieces is under way.
    bool writing_out() const { return write_out_under_way_; }
    // Files changed behind the task's back: every piece of a changed file
    // becomes unchecked, every piece of a missing file missing; then the
    // files' present bytes are counted again. A survey (fitting, applied)
    // stands for the looks at the files.
    void apply_file_changes(const files_survey_t* survey = nullptr);

    // Every piece verified (a seed that skips checking).
    void mark_all_present();
    // Every piece missing (the data was deleted).
    void reset_all_missing();

    // Opens the files and starts the timer. True for the first (outermost)
    // prepare, which builds the availability tables; false for a nested one
    // and when opening failed (unless tolerate_open_failures). A survey
    // (fitting, applied) stands for the look at the complete files.
    bool prepare(bool tolerate_open_failures, const files_survey_t* survey = nullptr);
    // prepare(false, survey) for a start of many files whose survey was
    // applied, without a wait on the disk here: finishing the complete files
    // and opening the first batch are disk work of the storage thread
    // (Storage::start_files_in_background). Their fault, when they meet
    // one, is reported as prepare reports it, only later. `then` gets what
    // prepare would have returned on the GUI thread once the outcome is
    // back; until then the piece manager is not prepared. A close of the
    // files meanwhile drops the outcome.
    // With tolerate_open_failures, as prepare(true): a file that cannot be
    // finished or opened does not end the preparation (a check of the data
    // reads what there is).
    void prepare_in_background(std::shared_ptr<const files_survey_t> survey, std::function<void(bool prepared)> then,
                               bool tolerate_open_failures = false);
    // prepare(true) for a check of the data about to start, handed to the
    // storage thread as above: `then` gets what prepare would have returned
    // once the files are opened, and the task starts the check there
    // (start_hash_check). A cancel asked meanwhile (cancel_hash_check) is
    // kept for that check (a stop asks for one and waits for the check's
    // end); a stop begun meanwhile (begin_stop) drops the outcome.
    void prepare_check_in_background(std::shared_ptr<const files_survey_t> survey,
                                     std::function<void(bool prepared)> then);
    // The files of a check about to start are being opened on the storage
    // thread (prepare_check_in_background): no check runs yet.
    bool preparing_check() const { return preparing_check_; }
    // Writes everything out, checks the pieces waiting for a verdict, takes
    // the finished writes, cancels this task's reads and closes the files,
    // waiting on this thread for the storage thread's part (begin_stop, then
    // finish_stop_now). The storage thread must be running.
    void stop();
    // The same stop without a wait on this thread: every cached piece goes
    // to the storage thread as writes, the checks of the pieces still
    // waiting for a verdict and the closing of the files follow those writes
    // there, and this returns at once. Once the storage thread's message says
    // the files are done, the stop completes as stop() does (the verdicts
    // finished as the worker's are, the finished writes counted, the reads
    // cancelled, the run's tables let go of) and then `then` runs. Meanwhile
    // the piece manager still counts as prepared and takes finished writes
    // but checks no piece itself. `last_work`, when given, runs on this
    // thread once the files are done and the verdicts taken, the piece
    // manager still prepared: what it queues for the files (a save of the
    // detail file through write_detail_file) is done on the storage thread
    // before the stop completes. A second call while one is under way only
    // adds its `then` (and its `last_work` when none was given).
    void begin_stop(std::function<void()> then, std::function<void()> last_work = nullptr);
    // A stop is under way: begun, not yet complete.
    bool stopping() const { return stop_work_ != nullptr; }
    // Completes a stop under way now, waiting on this thread for the storage
    // thread's part (the program's end); nothing without one.
    void finish_stop_now();
    // The same for a task going away, without the wait: its last work (the
    // save of the detail file, queued behind the stop's work) and its
    // `then` run now, the files count as closed here and the run's tables
    // are let go of. The writes the stop queued, the checks of the pieces
    // still waiting for a verdict and the closing of the files go on on the
    // storage thread, also once the task is gone; the checks' verdicts do
    // not reach the table (the task goes), but the detail file, written
    // after them, claims the pieces they found good. Nothing without a stop
    // under way.
    void hand_over_stop();
    // After the download finished: every write done, the files flushed,
    // finished (unfinished suffixes dropped) and made read-only. True when
    // every file is in place under its final name; a file that could not
    // be finished is a disk fault (event 22, then on_file_error: the task
    // stops). It waits on the calling thread for the task's writes; the
    // task finishes through finish_files_in_background instead.
    bool finish_files();
    // The same work on the storage thread after the task's queued writes,
    // so that syncing and renaming thousands of files never holds the GUI
    // thread; its outcome is applied on the GUI thread as above, and only
    // when every file is in place does `then` run there. A stop meanwhile
    // calls the rest of the work off (the next start finishes it) and
    // waits for it like for a write.
    void finish_files_in_background(std::function<void()> then);
    // Every selected piece is present and every file is in place under its
    // final name: while the task runs, the finishing work (at the start or
    // at the end of the download) went through; a stopped task counts its
    // pieces unless a fault stopped it, its last finishing failed, or a
    // complete file is still under its unfinished name (as an earlier run
    // of the program left it). What the owner shows as complete.
    bool files_in_place() const;
    // Why finishing the files failed last; the task sets it too (a cleared
    // error when it starts again).
    const boost::system::error_code& finish_error() const { return finish_error_; }
    void set_finish_error(const boost::system::error_code& error) { finish_error_ = error; }

    // Verifies the pieces whose writes were pending and takes the performed
    // writes (counting the pieces they finished); the 1-second timer and the
    // storage thread's notice both come here. Not prepared, it takes the
    // performed work on the files (nothing counts then).
    void take_performed_writes();
    // No write of the task is queued or waits to be taken: every verified
    // piece has been counted.
    bool writes_settled() const;
    // The 1-second timer; while the files are watched it also looks at
    // `files_checked_per_round` of them (look_at_files_on_disk), one look
    // out at a time.
    void on_timer();
    // Files a timer round looks at, going on where the last round stopped:
    // a round costs the same with any number of files, and a file removed
    // behind the task's back is found within a sweep of rounds (at once when
    // the task writes to it).
    static constexpr std::size_t files_checked_per_round = 256;
    // Files one step of the look before the download is declared complete
    // takes (the task goes on in its next message until a sweep is done).
    static constexpr std::size_t files_checked_per_step = 512;
    // A wanted data file found gone or shorter than its present pieces on
    // disk: the pieces it lost become missing and the fault goes to the
    // task, which stops (true). Looks at `budget` files going on where the
    // last look stopped, every file by default. A look at a file is one
    // look at its size, made on the calling thread.
    bool check_files_on_disk(std::size_t budget = static_cast<std::size_t>(-1));
    // The same look with the sizes looked at on the storage thread, after
    // the task's queued writes: its outcome is applied on the window's
    // thread as above when the answer comes back, then `then` runs with it
    // (at once when no file of the look holds data yet). A stop meanwhile
    // drops the answer unapplied and `then` never runs; nothing waits for
    // it.
    void look_at_files_on_disk(std::size_t budget, std::function<void(bool damaged)> then);
    // From now on, files_left_in_sweep counts the files not looked at yet.
    void restart_files_sweep() { sweep_left_ = data_->storage().file_count(); }
    std::size_t files_left_in_sweep() const { return sweep_left_; }
    // Whether the timer looks at the files: set while the task runs.
    void set_watch_files(bool watch) { watch_files_ = watch; }

    // --- Resume data (piece_manage_bitfield_status.cpp) -----------------------

    // Flushes the files and writes the "FileList" and "BitFieldStatus"
    // elements under parent: verified pieces, unchecked pieces (only when
    // there are any) and the slices on disk of partial pieces.
    void save_bitfield_status(Core_Common::xml_node_t& parent);
    // The same elements for write_detail_file: the "FileList" element is
    // added still without its entries (and returned), "BitFieldStatus"
    // whole, as the pieces stand now.
    Core_Common::xml_node_t* add_bitfield_status(Core_Common::xml_node_t& parent);
    // Writes a detail file `root` whose file list add_bitfield_status added:
    // the files flushed, the list's entries filled and the whole written at
    // `path`. A flush or a write that failed is the task's disk fault
    // (StorageCallback::on_file_error), at every save; the next save tries
    // again. While the
    // piece manager is prepared this runs on the storage thread after the
    // task's queued writes, in the order of the saves, so the GUI thread
    // never waits for thousands of files and the pieces the file claims
    // are on disk before it says so; a stop waits for it like for a write.
    // A stopped task's save is queued there the same way, in the same
    // order, and a task going away waits for its queued saves (see
    // PieceManageData::queue_detail_save); only without the storage
    // thread's worker (after it stopped at the program's end) is it written
    // at once. `look_first`, when given, runs with the work before the
    // files' part, on the same thread.
    void write_detail_file(std::shared_ptr<Core_Common::xml_node_t> root, Core_Common::xml_node_t* file_list,
                           std::wstring path, std::function<void()> look_first = nullptr);
    // Reads them back; false only when the file list cannot be read. Once
    // the table is loaded a second call does nothing. The table counts as
    // loaded only when the element gave a piece length; the piece-part file
    // of a multi-file torrent is then read from piece_part_path. A file
    // list `built` from this element ahead (any thread), with what its
    // load answered (`built_tiles`), is taken over instead of reading it.
    bool load_bitfield_status(const Core_Common::xml_node_t& parent, const std::wstring& piece_part_path,
                              Storage* built = nullptr, bool built_tiles = false);
    // The table came from a saved status: the torrent's load keeps it.
    bool status_loaded() const { return status_loaded_; }
    // A detail file's layout turned out not to be the torrent's: its
    // pieces are forgotten and the next load of the torrent lays the task
    // out afresh.
    void forget_detail_layout();

    // --- Extra sources (piece_manage_p2sp.cpp) --------------------------------
    //
    // HTTP mirrors, web seeds and UDP sources serve the bytes of one file,
    // not pieces: they fetch ranges of contiguous slices of one piece, at
    // most 64 KiB for sources that ask for small ranges, else 1 MiB; a
    // boundary piece (shared with a neighbouring file) is served only from
    // the bytes that lie in the source's file.

    static constexpr std::uint32_t p2sp_small_range_max = 65536;
    static constexpr std::uint32_t p2sp_range_max = 1048576;

    // True when [offset, offset + length) of the torrent is already being
    // fetched by another extra source.
    using p2sp_range_requested_func_type = std::function<bool(std::uint64_t offset, std::uint32_t length)>;

    // Sets in field every piece lying wholly inside the torrent's bytes
    // [offset, offset + length); a range reaching the end of the torrent
    // includes the last piece.
    void mark_range_pieces(std::uint64_t offset, std::uint64_t length, BitField& field) const;
    // The next range for a source serving the file: first the missing bytes
    // of the file's boundary pieces, then contiguous slices chosen as for a
    // peer with the source's bit field. The range is marked requested and
    // counted as the source's request; current_piece follows the pick.
    bool pick_p2sp_range(const CFileEntry& file, std::uint32_t source, const BitField& have, bool small_ranges,
                         const p2sp_range_requested_func_type& skip, std::int32_t& current_piece,
                         std::uint64_t& offset, std::uint32_t& length, std::int32_t& piece);
    // Bytes a source delivered at a torrent offset, stored slice by slice.
    // False when a piece they completed failed its hash check. With `later`,
    // a piece they complete is checked on the worker: `verdict_pending`
    // tells so, and `later` hears the piece's verdict (as
    // PieceManageData::save_block's `later`) from a message, a bad piece
    // having been handled as one found at once.
    bool save_slice(std::uint32_t source, std::uint64_t offset, std::uint32_t length, const char* data,
                    bool& still_requested, const PieceManageData::piece_verdict_callback_t& later = {},
                    bool* verdict_pending = nullptr);
    // Gives back a range the source will not deliver; true when a slice of
    // it is free now (nobody else asked for it), to be offered elsewhere.
    bool cancel_p2sp_range(std::uint64_t offset, std::uint32_t length, std::uint32_t source);
    // A slice arrived from elsewhere: every extra source of every file that
    // fetches exactly that range stops and asks for another one.
    void cancel_slice_at_p2sp_sources(std::int32_t piece, std::uint32_t offset, std::uint32_t length);

    // --- Hash check (piece_manage_hash_check.cpp) ---------------------------

    // Reads every piece from the files on the "HASH_CHECH_ThreadProc" thread
    // (below normal priority when the options say so), verifies it and
    // rebuilds the piece table; boundary pieces are repaired from the
    // piece-part file and the other way round, and every file's digest is
    // computed. The task must not touch the table until
    // PieceManageCallback::on_hash_check_finished (called on the check's
    // thread); meanwhile the GUI thread may cancel it and read its progress
    // and whether it runs. False when a check is running already (two
    // checks on one table would corrupt it).
    bool start_hash_check();
    // The running check stops at its next piece (and the next
    // run_hash_check at once, until a check is started again).
    void cancel_hash_check() { hash_cancel_ = true; }
    // From the hand-over of a check's opens on (prepare_check_in_background):
    // the table is the check's, and a stop waits for its end message.
    bool hash_running() const { return hash_running_ || preparing_check_; }
    // Per mille of the pieces the check went through.
    std::uint32_t hash_progress() const { return hash_progress_; }
    // The last check went through every piece (it was not cancelled).
    bool hash_completed() const { return hash_completed_; }
    // What the last check found present that was not, and what it found
    // bad that was present.
    std::uint64_t recovered_bytes() const { return recovered_bytes_; }
    std::uint64_t dropped_bytes() const { return dropped_bytes_; }
    // Waits until the check's thread has ended (GUI thread).
    void wait_hash_check();
    // The task goes away while the whole check runs, cancelled: what the
    // check's end leads to (the files the check opened closed, then `save`
    // written with the table the check leaves, its "BitFieldStatus" element
    // filled in then) is done by the check's thread once the check is over,
    // behind the task's queued work on the storage thread, and the task
    // hears nothing of the check any more. False when the check's thread is
    // past its end already: the caller ends the check as ever.
    bool end_check_in_background(detail_save_t save);
    // Queues work on the task's files behind all the task has left for the
    // storage thread: its queued writes and saves, and the end of a check
    // handed over by end_check_in_background, whose work is queued only
    // when the check's thread gets there. False without the storage
    // thread's worker: the caller does the work itself.
    bool queue_after_task_work(std::function<void()> work);
    // The thread: runs the check, then tells the task.
    void hash_check_body();
    // One check on the calling thread; false when it was cancelled.
    bool run_hash_check();
    // Some file of non-zero length has a whole-file digest.
    bool has_file_digests() const;

private:
    // The "BitFieldStatus" element's contents as the pieces stand now.
    void fill_bitfield_status(Core_Common::xml_node_t& status) const;
    // The disk work of write_detail_file, for the storage thread (or, without
    // its worker, the calling thread) to run.
    std::function<void()> detail_file_work(std::shared_ptr<Core_Common::xml_node_t> root,
                                           Core_Common::xml_node_t* file_list, std::wstring path,
                                           std::function<void()> look_first);
    // The check's thread at the check's end: tells the task, or does what
    // end_check_in_background handed over and lets go of what retire kept.
    void end_hash_check_body();
    // retire's part of the whole check: a check's thread still in the check
    // keeps the manager (`keep`) and tells nobody; true when the check's
    // end was handed over to it (end_check_in_background).
    bool retire_hash_check(const std::shared_ptr<PieceManage>& keep);
    // What a stop hands the storage thread: the checks' verdicts, filled
    // there, and whether its message is posted.
    struct stop_work_t;
    // Queues the stop's work on the storage thread after the task's writes.
    void post_stop_work();
    // A stop handed over (hand_over_stop) while its last work saves the
    // detail file: the save, done on the storage thread after the stop's
    // checks, claims the pieces they found good as the stop completed here
    // would have (set only during that last work).
    std::shared_ptr<stop_work_t> handed_stop_;
    // On the storage thread: the verified pieces of `root`'s "BitFieldStatus"
    // gain those the handed-over stop's checks found good.
    static void add_stop_verdicts(const PieceManageData& d, stop_work_t& work, Core_Common::xml_node_t& root);
    // The "BitFieldStatus" element of a detail file's `root` counts `pieces`
    // verified, their slices dropped.
    static void mark_verified_in_status(Core_Common::xml_node_t& root, const std::vector<std::int32_t>& pieces);
    // The storage thread's message that the stop's work is done.
    void on_stop_work_done(const std::shared_ptr<stop_work_t>& work);
    // Takes the work's outcome and completes the stop, or queues another
    // round when work of the task came up meanwhile.
    void complete_stop();
    // The first steps of either prepare: the suffixes decided, the files'
    // errors and the last finishing's outcome forgotten.
    void begin_prepare();
    // The rest of either prepare: the task's timer; the files' start as it
    // went through (finished: the complete files took their final names),
    // or its fault, which is the task's.
    void start_timer();
    void note_files_started(bool finished);
    void report_files_start_fault(bool finished, const disk_fault_t& fault);
    // A round of write_out_cached_pieces: the cached pieces queued as
    // writes, then the storage thread's message after them.
    void post_write_out_round();
    void on_write_out_round_done();
    // The disk part of finishing the files (any thread): false with the
    // first fault, or when `cancel` called it off (no fault then).
    static bool finish_files_on_disk(Storage& storage, disk_fault_t& fault, const std::atomic<bool>& cancel);
    // Takes the outcome of finishing (GUI thread): a fault is logged (event
    // 22) and reported; true when every file is in place.
    bool apply_finish_result(bool finished, const disk_fault_t& fault);
    // The steps of a look at the files' lengths on the window's thread:
    // which files (going on from the cursor), and the measured look's
    // outcome (the damaged files' loss, the first fault logged and
    // reported).
    PieceManageData::files_look_t ask_files_look(std::size_t budget);
    // While debugging, the storage thread looks for reference copies of the
    // files once the piece manager is prepared; pieces verified before its
    // answer compare with none.
    void look_for_reference_copies();
    bool take_files_look(const PieceManageData::files_look_t& look);

    Core_Common::timer_handle timer_;
    Core_Common::message_sender finish_sender_;
    // Set by a stop: the finishing work still on the storage thread ends
    // between two files.
    std::atomic<bool> finish_cancel_{false};
    // The files were finished since the last prepare; the last finishing
    // failed (until one succeeds).
    bool files_finished_ = false;
    bool finish_failed_ = false;
    bool watch_files_ = false;
    // The next file check_files_on_disk looks at, and the files a sweep has
    // still to look at.
    std::size_t check_cursor_ = 0;
    std::size_t sweep_left_ = 0;
    // Looks whose answers are on their way carry the round they were asked
    // in; a stop begins another, so their answers are dropped. The timer's
    // look is out.
    std::uint64_t look_round_ = 0;
    bool timer_look_out_ = false;
    Core_Common::thread_basic hash_thread_;
    // Guards the check's thread's end against the task's going (retire,
    // end_check_in_background): the thread is in the check, what it does
    // at the end instead of telling the task, and what it keeps until then.
    std::mutex hash_end_lock_;
    bool hash_body_active_ = false;
    std::unique_ptr<detail_save_t> hash_end_save_;
    bool hash_end_handed_over_ = false;
    // Work asked to follow the check's end handed over (queue_after_task_work).
    std::vector<std::function<void()>> hash_end_then_;
    std::shared_ptr<PieceManage> hash_keep_;
    // The hash check's progress in per mille, set by its thread.
    std::atomic<std::uint32_t> hash_progress_{0};
    std::atomic<bool> hash_running_{false};
    std::atomic<bool> hash_cancel_{false};
    // See preparing_check; start_hash_check keeps a cancel asked meanwhile.
    bool preparing_check_ = false;
    bool keep_check_cancel_ = false;
    // The last check went through every piece (it was not cancelled).
    std::atomic<bool> hash_completed_{false};
    // What the last check found present that was not, and what it found bad
    // that was present.
    std::uint64_t recovered_bytes_ = 0;
    std::uint64_t dropped_bytes_ = 0;
    // The piece table came from a saved status (load_bitfield_status).
    bool status_loaded_ = false;
    // Why finishing the files failed; cleared by the task.
    boost::system::error_code finish_error_;
    PieceManageCallback* callback_;
    std::unique_ptr<PieceManageData> data_;
    // The stop under way (null: none), what runs once it is complete, and
    // the sender of the storage thread's message (declared last: it goes
    // first, with the messages that name this object).
    std::shared_ptr<stop_work_t> stop_work_;
    std::vector<std::function<void()>> stop_then_;
    std::function<void()> stop_last_work_;
    Core_Common::message_sender stop_sender_;
    // What runs once the cached pieces are written out, and whether a round
    // is under way; the sender of its messages goes first as above.
    std::vector<std::function<void()>> write_out_then_;
    bool write_out_under_way_ = false;
    Core_Common::message_sender write_out_sender_;
    // The answers of looks at the files' lengths; goes first as above.
    Core_Common::message_sender look_sender_;
};

}  // namespace Core_BitTorrent
