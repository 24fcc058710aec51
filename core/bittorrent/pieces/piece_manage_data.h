#pragma once
// The body of a task's piece manager: the state byte of every piece (see
// piece_state.h), the slice record of every partially downloaded piece, the
// selection and progress figures, availability and its buckets, and the
// steps every received block goes through: stored (through the piece cache),
// the piece verified by SHA-1 once every slice has data, finished, and
// counted once its data is on disk. Reads for uploading come back the same
// way. Everything runs on the GUI thread; the storage thread's queues are
// inspected under the storage lock. Owned by PieceManage; the piece cache
// sees it as a PieceCacheOwner.
#include "core/bittorrent/base/bit_field.h"
#include "core/bittorrent/base/disk_fault.h"
#include "core/bittorrent/pieces/hash_manage.h"
#include "core/bittorrent/pieces/piece_check_worker.h"
#include "core/bittorrent/pieces/piece_blame.h"
#include "core/bittorrent/pieces/piece_cache_owner.h"
#include "core/bittorrent/pieces/piece_picker.h"
#include "core/bittorrent/pieces/piece_buckets.h"
#include "core/bittorrent/pieces/piece_slice_manage.h"
#include "core/bittorrent/pieces/piece_state.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/message_sender.h"
#include "core/common/vector_buffer.h"

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace Core_BitTorrent {

class PieceCacheHandler;
class PieceManageCallback;
class PiecePartList;
class StorageCallback;
class StorageThread;
struct piece_part_record_t;
struct piece_part_save_t;

// What became of a received block.
enum save_block_result_enum : int {
    save_block_stored = 0,         // stored; the piece still lacks data
    save_block_verified = 1,       // the piece is complete and verified
    save_block_unknown = 2,        // no such slice of a partial piece: nothing changed
    save_block_not_requested = 3,  // the piece is no longer being fetched: dropped
    save_block_duplicate = 4,      // the slice had data already: dropped
    save_block_hash_failed = 5,    // the piece is complete but bad: all of it is missing again
    save_block_storage_failed = 6, // the data could not be stored or the piece not read back
    save_block_verify_later = 7,   // complete; verified once its queued writes are done
};

// What a read for uploading gave.
enum read_block_result_enum : int {
    read_block_ok = 1,          // data returned, or a read queued for the peers
    read_block_refused = 2,     // the piece is not present and fully selected
    read_block_bad_piece = 5,   // the unchecked piece was bad and is missing now
    read_block_failed = 6,      // the files could not be read
};

// How the verification of one piece ended.
enum verify_result_enum : int {
    verify_passed = 0,
    verify_hash_failed = 1,
    verify_read_failed = 2,
};

class PieceManageData final : public PieceCacheOwner {
public:
    static constexpr std::uint32_t slice_size = PieceSliceManage::default_slice_size;
    // A piece is held whole in one page-allocator buffer (the hash check
    // reads each piece into one), so no piece may be longer.
    static constexpr std::uint32_t max_piece_length = Core_Common::pool_block::max_request;
    // A piece length the table can work with for a stream of `total` bytes:
    // not 0, not above max_piece_length, and few enough pieces for their
    // 32-bit indices. Any other length, power of two or not, is accepted.
    static bool usable_piece_length(std::uint64_t total, std::uint64_t length);
    static constexpr std::uint32_t initial_preview_head_bytes = 10485760;
    static constexpr std::uint32_t initial_preview_tail_bytes = 1048576;
    static constexpr std::size_t first_piece_limit = PiecePicker::first_piece_limit;
    // Sequential mode is considered only once this much of the selection is
    // present, or this many per mille of it.
    static constexpr std::uint64_t sequential_min_present_bytes = 10485760;
    static constexpr std::uint32_t sequential_min_permille = 100;
    // A file's preview tail is its size / 120 within these bounds.
    static constexpr std::uint32_t preview_tail_divisor = 120;
    static constexpr std::uint32_t preview_tail_max_bytes = 10485760;

    // task: the owner of the Storage (its events and debug lines); callback:
    // the task side of the piece manager; neither owned.
    PieceManageData(StorageCallback* task, PieceManageCallback* callback, StorageThread& storage_thread,
                    PieceCacheHandler& cache);
    ~PieceManageData();
    PieceManageData(const PieceManageData&) = delete;
    PieceManageData& operator=(const PieceManageData&) = delete;

    // --- Lengths and positions ---------------------------------------------

    std::uint32_t piece_count() const { return static_cast<std::uint32_t>(piece_states_.size()); }
    std::uint32_t piece_size(std::int32_t piece) const override;
    std::uint64_t piece_offset(std::int32_t piece) const override { return std::uint64_t(piece) * piece_length_; }
    std::int32_t piece_of_offset(std::uint64_t offset) const;
    static std::uint32_t slice_of_offset(std::uint32_t offset) { return offset / slice_size; }
    // Size of slice `slice` of the piece (the last one may be short).
    std::uint32_t slice_length(std::int32_t piece, std::uint32_t slice) const;
    // The slice's length less the bytes at its end that lie in a file's
    // trailing padding (never downloaded).
    std::uint32_t slice_data_length(std::int32_t piece, std::uint32_t slice) const;
    bool valid_piece(std::int32_t piece) const override {
        return piece >= 0 && std::uint32_t(piece) < piece_count();
    }
    // The pieces covering the stream bytes [start, end), as [first, last];
    // false for an empty range.
    bool pieces_of_range(std::uint64_t start, std::uint64_t end, std::int32_t& first, std::int32_t& last) const;
    // The pieces covering a file's bytes, as [first, end); false for an
    // empty file or an index beyond the file list.
    bool file_pieces(std::size_t file, std::int32_t& first, std::int32_t& end) const;

    // Sizes the table: ceil(total / piece length) missing pieces, one when
    // either is 0.
    void size_table(std::uint64_t total, std::uint32_t length);

    // Wanted test of a piece.
    bool has_piece(std::int32_t piece) const {
        return valid_piece(piece) && piece_state_is_wanted(piece_states_[piece]);
    }
    std::uint8_t state_of(std::int32_t piece) const { return piece_state_of(piece_states_[piece]); }
    PieceSliceManage* slice_record(std::int32_t piece) const;

    // --- The table's figures ------------------------------------------------

    std::uint64_t total_length() const { return total_length_; }
    std::uint32_t piece_length() const { return piece_length_; }
    std::uint32_t selected_count() const { return selected_count_; }
    // Wanted pieces: selected and not present.
    std::uint32_t missing_count() const { return missing_count_; }
    // The piece's whole state byte (see piece_state.h).
    std::uint8_t state_byte(std::int32_t piece) const { return piece_states_[piece]; }
    // Present: verified or unchecked.
    bool is_present(std::int32_t piece) const { return piece_state_is_have(piece_states_[piece]); }
    // The pieces with a slice record, in order.
    std::vector<std::int32_t> partial_pieces() const;
    // Complete pieces waiting for their verdict (see check_on_worker).
    const std::vector<std::int32_t>& verify_pending() const { return verify_pending_; }
    const std::vector<std::int32_t>& resume_list() const { return resume_list_; }
    const std::vector<std::int32_t>& first_pieces() const { return first_pieces_; }
    const PieceBuckets& buckets() const { return buckets_; }
    const PieceBlame& blame() const { return blame_; }
    // The piece is fetched by one source alone: no other is asked for it
    // while that source has requests on it. Until its slice record goes.
    bool lone_piece(std::int32_t piece) const { return lone_pieces_.count(piece) != 0; }
    // Data files looked at on disk by find_damaged_file since the table was
    // made: what the checks of the files cost.
    std::uint64_t files_checked() const { return files_checked_; }
    // How many prepares of the table no stop has ended yet.
    std::int32_t prepare_count() const { return prepared_; }
    // The last fault of the disk told to the task; see report_disk_fault.
    const boost::system::error_code& file_error() const { return file_error_; }

    // --- The table as a whole ------------------------------------------------

    // The torrent's piece digests (20 bytes each).
    void set_piece_hashes(const char* hashes, std::size_t size);
    // The selected and wanted pieces counted afresh; every piece refiled.
    void recount();
    // Every piece becomes missing, its other bits kept.
    void forget_presence();
    // Partially received data is forgotten: slice records, pieces waiting
    // for their verdict and the resume list are gone, and so are the
    // pieces' partial and verify-pending bits.
    void forget_partial_pieces();
    // Every piece is present and verified (the files are known whole).
    void mark_all_present();
    // The data is gone: no check on the worker, no partial piece, every
    // piece missing, the piece-part list emptied.
    void forget_all_data();
    // Bits 0-1 as a saved status had them, nothing counted (a recount
    // follows).
    void restore_state(std::int32_t piece, std::uint8_t state);
    // The piece is continued before anything new (once in the list).
    void add_resume_piece(std::int32_t piece);
    // The buckets' order afresh, while they are in use.
    void shuffle_buckets();
    void set_sequential_enabled(bool enabled) { sequential_enabled_ = enabled; }
    // Preview and sequential file decided afresh (other files may be
    // selected now).
    void reevaluate_sequential_mode();
    // The first prepare of a run sets the table up for it (availability,
    // buckets, preview and sequential mode, pieces wholly in padding
    // present) and returns true; a nested one only counts.
    bool begin_run();
    // The last stop of a run releases what begin_run set up, and forgets
    // the run's sources and blamed senders.
    void end_run();
    // The task's record of the fault that stopped it.
    void set_file_error(const boost::system::error_code& error) { file_error_ = error; }
    void clear_file_error() { file_error_ = {}; }

    // --- Cached copies and the storage thread ----------------------------------

    // Every cached copy is forgotten.
    void drop_cached_pieces();
    // Every cached copy is written out (a copy stays).
    void flush_cached_copies();
    // No write of the task is queued or waits to be taken.
    bool writes_settled() const;
    // Writes of the task were done and wait to be taken.
    bool has_completed_writes() const;
    // Reads of the task queued on the storage thread are dropped.
    void cancel_queued_reads();
    // The same without waiting for a read of the task being performed
    // (dropped once it is done).
    void drop_queued_reads();
    // A write or work on the files of the task is queued or being done.
    bool has_queued_writes() const;
    // Work on the task's files after its queued writes, on the storage
    // thread; `performed` runs there once the work counts as performed (a
    // message it posts finds it among the performed writes).
    void queue_file_work(std::function<void()> work, std::function<void()> performed);
    // `then` runs on the GUI thread, from a message, once the storage thread
    // is past the task's work queued so far and after the messages that
    // work posted (the faults it met are told by then); dropped when the
    // piece manager goes first.
    void after_queued_work(std::function<void()> then);
    // Work on the task's files that is done even when the task goes away
    // first (retire_queued_work keeps it queued): it may use the layout and
    // this body, nothing else of the task.
    void queue_lasting_work(std::function<void()> work);
    // A save of the detail file as such work, counted until it is done: a
    // task going away has its queued saves done instead of dropping them
    // (end_queued_work, retire_queued_work), so the last state asked for
    // reaches the disk.
    void queue_detail_save(std::function<void()> save);
    // The storage thread's worker runs: work queued now is done there.
    bool storage_worker_running() const;
    // Without the storage thread's worker (the program's end), the queued
    // work is done on the calling thread; else this waits for the task's
    // writes.
    void finish_queued_work();
    // A task going away without a stop: its queued writes, work and reads
    // (which use its layout and post through its senders) are dropped, the
    // one being performed ends first, so nothing of it outlives it. Its
    // queued detail saves are done first (finish_queued_work).
    void end_queued_work();
    // The same for a task going away while the storage thread's worker runs,
    // without waiting for it: the work it is performing for the task and the
    // queued detail saves are done, with `keep` holding what they use (this
    // body and its layout among it) until the worker is past them, and let
    // go on the GUI thread then (StorageThread::retire). The check worker
    // is let go of the layout on the storage thread before that, the wait
    // for a check it is in the middle of being the storage thread's. No
    // answer of the work (no message of this body or its layout) runs any
    // more.
    void retire_queued_work(std::shared_ptr<void> keep);
    // A thread that kept the body of a task gone (the whole check's) is
    // done with it but for `last_work` on the task's files: the storage
    // thread does that after the work queued for the task so far, its
    // answers taken by nobody, and then lets go of `keep` on the GUI thread.
    // Any thread.
    void retire_after_work(std::vector<std::function<void()>> last_work, std::shared_ptr<void> keep);
    // Announces that retire_after_work will follow, from another thread.
    void expect_retire_after_work();
    // Work of the task called off while it stays, or just before it goes
    // (a change of its file priorities): its queued writes, work and reads
    // are dropped without waiting for the one being performed, whose answer
    // the caller no longer takes; its detail saves stay queued.
    void drop_queued_work();
    // The files count as closed here at once and are closed on the storage
    // thread after the work queued before (the one being performed among
    // it), also when the task goes away first.
    void close_files_after_queued_work();
    // The task's work queued now is done even when the task goes away first
    // (StorageThread::keep_queued_work).
    void keep_queued_work();
    // What all tasks have queued for the files, in bytes.
    std::uint64_t queued_write_bytes() const;

    // --- Progress -----------------------------------------------------------

    std::uint64_t selected_bytes() const;
    std::uint64_t bytes_left() const;
    std::uint64_t downloaded_bytes() const { return selected_bytes() - bytes_left(); }
    // Per mille of the selection (1000 for an empty one).
    std::uint32_t selection_permille() const;
    // Per mille of the whole torrent (1000 for an empty one).
    std::uint32_t torrent_permille() const;
    // For task statistics; see the definition.
    std::int32_t availability_percent() const;

    // --- Availability ------------------------------------------------------

    // How many peers hold the piece (0 outside a run).
    std::uint16_t availability_of(std::int32_t piece) const;

    void availability_inc(std::int32_t piece);
    void availability_dec(std::int32_t piece);
    void add_peer_bitfield(const BitField& field);
    void remove_peer_bitfield(const BitField& field);
    // The field holds a wanted piece.
    bool peer_has_needed_piece(const BitField& field) const;
    // Present and fully selected pieces, most significant bit first; all zero
    // with `empty` (super seeding).
    void get_bitfield_bytes(std::vector<std::uint8_t>& out, bool empty) const;

    // --- Buckets and priorities --------------------------------------------

    // Puts a piece into the buckets when it is wanted, else takes it out.
    void refile(std::int32_t piece);
    // Sets bits 0-1, keeping missing_count and the buckets in step.
    void set_state(std::int32_t piece, std::uint8_t state);
    // Turns every file's priority into the pieces' priority and
    // fully-selected bits and recounts the selection.
    void apply_priorities();
    // Each file's present bytes from the present pieces.
    void recompute_present_bytes();

    // --- Requests ----------------------------------------------------------

    // The piece's slice record, created (with its padding slices marked
    // written, the piece marked partial) when it has none.
    PieceSliceManage& ensure_slice_record(std::int32_t piece);
    // Deletes the slice record and clears the partial bit.
    void delete_slice_record(std::int32_t piece);
    // Marks one slice requested and the piece as being fetched.
    void mark_slice_requested(std::int32_t piece, std::uint32_t slice);
    // Marks every slice of a byte range of the piece requested; refused
    // (false) for a piece that is not wanted unless from_piece_part.
    bool mark_range_requested(std::int32_t piece, std::uint32_t offset, std::uint32_t length, bool from_piece_part);
    // One more request of the source on the piece.
    void count_source_request(std::int32_t piece, std::uint32_t identity, std::int32_t kind);
    // A request was cancelled or its peer left; true when the piece left
    // the requested state.
    bool release_slice_request(std::int32_t piece, std::uint32_t offset, std::uint32_t length);
    // Forgets one request of a source on a partial piece.
    void drop_piece_source(std::int32_t piece, std::uint32_t identity, std::int32_t kind = source_kind_bt);

    // --- Slice selection (piece_manage_data_selection.cpp) ------------------

    // Chooses the slice a requester fetches next among the pieces its bit
    // field holds. In order of preference: a free slice of the requester's
    // current piece; of the first pieces of the download (and, once all
    // three are fully requested, a duplicate of one of their slices); of a
    // piece that lost its requests (resume_list); the next piece of the
    // sequential file; the rarest piece not yet requested, priority 3
    // before anything else; a free slice of a piece being fetched; and,
    // when nothing new is left, a duplicate request the skip test allows.
    // Marks nothing.
    // A piece kept for a lone source (lone_piece) is passed over while
    // another source fetches it. A piece that failed twice becomes one when
    // taken.
    bool pick_slice(const BitField& have, std::int32_t current_piece, const is_slice_requested_p2sp_conv_func_type& skip,
                    const slice_requester_t& requester, slice_pick_t& pick);
    // pick_slice, then the slice taken: the piece gets a slice record when it
    // has none (slice 0 is then taken), the slice is marked requested, and
    // its offset and length (without trailing padding) are given out.
    bool pick_block(const BitField& have, std::int32_t current_piece, const is_slice_requested_p2sp_conv_func_type& skip,
                    const slice_requester_t& requester, std::int32_t& piece, std::uint32_t& offset,
                    std::uint32_t& length);
    // As pick_block, for a source (kind, identity) whose data must stay
    // apart from every other source's: a free slice of its current piece
    // while it is that piece's only contributor, else the rarest piece
    // nobody has touched; no duplicate request. The piece is then kept for
    // it (lone_piece).
    bool pick_block_alone(const BitField& have, std::int32_t current_piece, std::int32_t kind, std::uint32_t identity,
                          std::int32_t& piece, std::uint32_t& offset, std::uint32_t& length);

    // Re-evaluates preview and sequential mode (after the first prepare,
    // after priorities change and after every counted piece): once enough of
    // the selection is present, the preview pieces (head and tail of every
    // selected video file) are collected; once none of them is wanted, the
    // sequential file is decided when sequential download is enabled.
    void evaluate_sequential_mode();
    // Preview and sequential mode as evaluate_sequential_mode left them.
    const std::set<std::int32_t>& preview_pieces() const { return preview_pieces_; }
    bool preview_checked() const { return preview_checked_; }
    bool preview_done() const { return preview_done_; }
    bool sequential_decided() const { return sequential_decided_; }
    std::int32_t sequential_file() const { return sequential_file_; }
    // Adds the file's preview pieces (its head and tail) to out; returns the
    // file's tail length in bytes.
    std::uint32_t add_preview_pieces(std::size_t file, std::set<std::int32_t>& out) const;
    // Percent of the file's preview pieces that are present: 0 beyond the
    // file list, 100 for an empty file.
    std::uint32_t preview_percent(std::size_t file) const;

    // --- Storing and verifying ---------------------------------------------

    // See save_block_result_enum. still_requested tells whether other
    // requests on the block's slice remain.
    // from_peer: the source is a BitTorrent peer's serial, which the blame
    // for bad pieces may convict.
    // later: when given, a piece the block completes is checked on the
    // worker even when its cached copy holds it whole, the block's result is
    // save_block_verify_later, and `later` hears the piece's verdict from a
    // message once it is known (a block of another source, whose check may
    // be made here and now, is told at once).
    // What `later` hears: save_block_verified, save_block_hash_failed or
    // save_block_storage_failed as the piece was finished, save_block_unknown
    // when its data was lost or forgotten before any verdict.
    using piece_verdict_callback_t = std::function<void(int result)>;
    int save_block(std::uint32_t source, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                   const char* data, std::int32_t rank, bool& still_requested, bool from_peer = false,
                   const piece_verdict_callback_t& later = {});
    // A block a source delivered that is not kept (its slice had data, was
    // no longer asked for, or its piece was done already): the task counts
    // it as discarded, so that what the sources delivered is always what
    // was stored plus what was discarded or failed.
    void discard_block(std::uint32_t source, std::int32_t piece, std::uint32_t offset, std::uint32_t length);
    // Marks the slice holding a block that was copied into the piece's cache
    // entry or written to the files: a whole slice has data; a part of one
    // counts as not received.
    void mark_slice_stored(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                           slice_store_enum store) override;
    // Reads the piece through the cache and compares its SHA-1; the piece
    // becomes verified or missing.
    int verify_piece(std::int32_t piece, std::int32_t rank);
    // Verifies and finishes the pieces whose writes are done. While a stop
    // holds the checks (begin_stop_checks), a piece that would be checked
    // here stays waiting instead, for the stop's next round to check it on
    // the storage thread: how many did is returned.
    std::size_t verify_pending_pieces();

    // --- Checks on the worker (piece_manage_data_check.cpp) -------------------

    // A complete piece, whatever its size, is hashed on the
    // PieceCheckWorker: read back from the files when it is not held whole
    // in the cache, where it lies when it is. It waits in verify_pending
    // meanwhile and its verdict is applied (finished as by verify_piece)
    // when the worker's message arrives. A cached piece part of which went
    // to the files is written out first and checked from the files once its
    // writes are done. False when the piece is to be checked here and now
    // (kept in the piece-part file, held whole in the cache unless
    // `held_whole_too` or in an entry that cannot share it, or checks are
    // held here while the task stops).
    bool check_on_worker(std::int32_t piece, bool held_whole_too);
    // A read for uploading of an unchecked piece: the piece's check goes to
    // the worker (once while one is out; its cached copy when it has one,
    // else the files) and the read waits for its verdict, then goes the way
    // of any read for uploading or is refused (the task's on_block_read
    // without data) with the piece found bad, as read_block would have.
    // False while checks are held here (the task not prepared, or a stop
    // holding them), or when the cache cannot share the copy.
    bool check_upload_on_worker(std::int32_t piece, std::uint32_t offset, std::uint32_t length, std::int32_t rank);
    // Drops every check on the worker (the worker is done with the task's
    // layout afterwards); their pieces stay in verify_pending.
    void cancel_worker_checks();
    // The same while the layout stays (the table reset, a whole check
    // begun): nothing is waited for; a verdict still to come finds its
    // check forgotten and counts for nothing.
    void call_off_worker_checks();
    // The verdict of one check, made on another thread; `differing` as for
    // log_reference_comparison, when the debug comparison was made.
    struct check_verdict_t {
        std::int32_t piece = -1;
        std::uint64_t serial = 0;
        piece_check_result_t result;
        std::shared_ptr<const std::vector<std::uint32_t>> differing;
    };
    using verdict_sink_t = std::function<void(check_verdict_t)>;
    // The task stops: the checks on the worker are called off (a verdict of
    // theirs no longer counts) and every piece waiting for a verdict whose
    // bytes lie in the files gets a check of its own in the work returned,
    // which the stop runs on the storage thread after the task's writes
    // (the worker is let go of the layout there first). Each verdict goes to
    // `sink` on that thread; take_check_verdict finishes the piece on the GUI
    // thread as the worker's verdict would.
    std::function<void()> checks_for_stop(const verdict_sink_t& sink);
    void take_check_verdict(const check_verdict_t& verdict);
    // Pieces whose check runs on the worker.
    std::size_t worker_checks() const { return checking_.size(); }
    // While the task stops, verify_pending_pieces checks nothing on the
    // window's thread: from begin_stop_checks to end_stop_checks.
    void begin_stop_checks() { checks_here_ = true; }
    void end_stop_checks() { checks_here_ = false; }
    // Takes the storage thread's finished writes of this task.
    void drain_completed_writes();
    // Waits until the storage thread holds no write of this task.
    void wait_for_writes() const;
    // Reads a block for uploading; see read_block_result_enum. data stays
    // null when the read was queued.
    int read_block(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                   boost::shared_ptr<Core_Common::vector_buffer>& data, std::int32_t rank);

    // --- The piece cache's view (PieceCacheOwner) -------------------------------

    bool present_without_slices(std::int32_t piece) const override;
    bool partly_selected(std::int32_t piece) const override;
    bool is_piece_hash(std::int32_t piece, const std::uint8_t* digest) const override;
    bool piece_cached(std::int32_t piece) const override { return (piece_states_[piece] & piece_cached_bit) != 0; }
    void set_piece_cached(std::int32_t piece, bool cached) override;
    void forget_cached_copy(std::int32_t piece) override;
    bool stored_ranges(std::int32_t piece, slice_store_enum only_in, std::vector<slice_range_t>& out) const override;
    void mark_stored_slices(std::int32_t piece, slice_store_enum store) override;
    Storage& storage() override { return storage_; }
    const Storage& storage() const { return storage_; }
    bool read_through_writes(std::int32_t piece, std::uint32_t offset, std::uint32_t length, char* out) override;
    bool keep_piece_part_copy(std::int32_t piece, std::uint32_t offset,
                              const Core_Common::shared_bytes& bytes) override;
    // Serves only a piece that piece_part_serves.
    bool read_piece_part(std::int32_t piece, Core_Common::vector_buffer& out) override;

    // --- The piece-part file (piece_manage_data_piece_part.cpp) ------------------

    // The index of what the piece-part file keeps of the boundary pieces.
    PiecePartList& piece_part_list() { return *piece_part_list_; }
    const PiecePartList& piece_part_list() const { return *piece_part_list_; }
    // Where the piece-part file lies (empty until set).
    const std::wstring& piece_part_path() const { return piece_part_path_; }
    // The piece is a boundary piece of the list and wanted.
    bool piece_part_wanted(std::int32_t piece) const;
    // The list records exactly the current boundary pieces (new ones empty,
    // others kept, pieces no longer shared dropped); a skipped file puts it
    // in use.
    void rebuild_piece_part_list();
    // Every record removed, then rebuilt.
    void reset_piece_part_list();
    // Rebuilds the list and fills it from the piece-part file at path (from
    // the pieces' own data when the file cannot be read), keeps every range
    // inside its piece and remembers the path. A single-file torrent has no
    // boundary pieces and reads nothing.
    void set_piece_part_path(const std::wstring& path);
    // The same for a task about to run: the file is read on the storage
    // thread (after the task's queued work) and the list takes what it holds
    // from the message that comes back, as set_piece_part_path would have
    // taken it; until then the list records the boundary pieces as they are.
    // A later setting of the path makes a read still out count for nothing.
    // `then`, when given, runs once the list has taken the records (at once
    // when there is no file to read), never for a read made stale.
    void set_piece_part_path_later(const std::wstring& path, std::function<void()> then = nullptr);
    // The same for a check of the data about to start: the file is read by
    // the check, on its own thread, before it reads anything else
    // (read_piece_part_file_for_check); until then the list records the
    // boundary pieces as they are. A later setting of the path, or a plan
    // of a save meanwhile (settle_piece_part_load), reads it instead.
    void set_piece_part_path_for_check(const std::wstring& path);
    // The read set_piece_part_path_for_check left to the check, as
    // set_piece_part_path would have made it; nothing when none is owed.
    void read_piece_part_file_for_check();
    // A read of the piece-part file still owed (out on the storage thread,
    // or left to a check) is made here and now, so that the list knows what
    // the file holds.
    void settle_piece_part_load();
    // The first file is being skipped (new priority -1): every verified
    // boundary piece is copied into the piece-part file, since the skipped
    // file will not keep its bytes. Only while the task is prepared and once
    // (the list is put in use by it).
    void move_into_piece_part_file(std::int32_t new_priority);
    // Files skipped before are selected again: their boundary pieces that
    // the piece-part file holds whole and that are not wanted are stored
    // back as received blocks, which writes them to the files.
    void restore_from_piece_part_file(const std::vector<std::size_t>& reselected_files);
    // Stores a piece read from the piece-part file slice by slice as
    // received blocks; a piece that fails its hash check is dropped from the
    // list. False then, and while the task is not prepared. The piece is
    // checked on the worker (unless the task stops): a bad piece is then
    // dropped when its verdict comes.
    bool save_piece_from_piece_part_file(std::int32_t piece, const Core_Common::vector_buffer& data);

    // --- Reference copies, while debugging -----------------------------------

    // Where the piece's reference copies lie, file span by file span.
    struct reference_span_t {
        std::wstring path;
        std::uint64_t offset = 0;  // in the copy
        std::uint64_t length = 0;
    };
    std::vector<reference_span_t> reference_spans(std::int32_t piece) const;
    // Compares `size` bytes at `at` within the piece with the copies (any
    // thread): the piece offsets of the 16 KiB steps that differ are added;
    // false when a copy is missing or unreadable.
    static bool differing_steps(const std::vector<reference_span_t>& spans, std::uint32_t at, const char* data,
                                std::uint32_t size, std::vector<std::uint32_t>& differing);
    void log_reference_comparison(std::int32_t piece, const std::vector<std::uint32_t>& differing);

    // Debug lines of the task.
    void log_info(const std::wstring& text) const;
    void log_error(const std::wstring& text) const;
    // After a failed read or write: the fault that transfer noted at the
    // layout (Storage::take_fault) is told to the task (report_disk_fault);
    // a file cut or removed loses the pieces it no longer holds, its length
    // looked at on the storage thread and both done when that answer comes
    // back as a message.
    void report_file_error();
    // The one way a fault of the disk reaches the task: a fault whose error
    // differs from `file_error` becomes it and goes to the callback.
    void report_disk_fault(const disk_fault_t& fault);
    // How far a file must hold present pieces: the end, within the file, of
    // the last present piece that touches it (0 when none). The pieces in
    // `not_written` (sorted; StorageThread::pieces_not_yet_written) are
    // passed over: verified in memory, their bytes are still on the way to
    // the disk, and the file their write creates may not exist yet.
    std::uint64_t present_extent(std::size_t file, const std::vector<std::int32_t>& not_written = {}) const;
    // The first wanted data file among [first, end) that is gone or shorter
    // than its present pieces on disk (its data folder gone counts as the
    // folder's fault); `kept` is how much of it is still there. False when
    // every file there is whole. Each file looked at counts in
    // `files_checked`. With a survey (fitting and applied) its findings
    // stand for the look at each file.
    bool find_damaged_file(std::size_t first, std::size_t end, disk_fault_t& fault, std::size_t& file,
                           std::uint64_t& kept, const files_survey_t* survey = nullptr);
    // Whether any file has a reference copy, looked for on the storage
    // thread as the files start (reference_copy_paths): verifying a piece
    // compares only then, so the window's thread never looks for copies
    // that are not there.
    std::vector<std::wstring> reference_copy_paths() const;
    static bool any_reference_copy(const std::vector<std::wstring>& paths);
    void set_reference_copies_found(bool found) { reference_copies_found_ = found; }
    // A look at the lengths of some data files on disk, in three steps so
    // that the disk part runs on the storage thread: asked for on the
    // window's thread (ask_lengths), measured on any thread
    // (measure_lengths), applied back on the window's thread
    // (apply_lengths).
    struct file_length_t {
        std::size_t file = 0;
        // What the file's present pieces, written by the time of asking,
        // need of it.
        std::uint64_t needed = 0;
        // Found: the name looked at, a regular file there and its length.
        std::wstring path;
        bool there = false;
        std::uint64_t size = 0;
        // Not there: ENOENT when nothing is, else the errno of the look the
        // disk failed.
        int error = 0;
    };
    struct files_look_t {
        std::wstring data_folder;
        // The files that must hold data, in the order they were asked for.
        std::vector<file_length_t> files;
        // Found when a file was not there: its data folder is gone too.
        bool folder_gone = false;
    };
    // Each file of [first, end) counts in `files_checked`; each wanted one
    // whose present pieces need data of it joins the look.
    void ask_lengths(std::size_t first, std::size_t end, files_look_t& look);
    // Looks at each file of the look under its name at that moment (the
    // storage thread renames a finished file under the entry's lock).
    void measure_lengths(files_look_t& look);
    // The files of a measured look that are gone or shorter than what their
    // present pieces need, both at the asking and now (a piece written after
    // the measure is not held against it), lose what is gone, in order:
    // dropping only shortens what later files must hold. `first_fault`
    // tells of the first; true when any was found.
    bool apply_lengths(const files_look_t& look, disk_fault_t& first_fault);
    // The present pieces of a damaged file from `kept` (an offset in the
    // file) on are gone: they become missing and are fetched again.
    void drop_file_data(std::size_t file, std::uint64_t kept);
    // Of resume data: the present pieces of every file that cannot hold
    // them are dropped (true when any was). A file cannot when it is gone
    // or shorter than its present pieces, or when all of it is present but
    // it still lies under its unfinished name (a finished file always took
    // its final name). A survey as for find_damaged_file.
    bool drop_unfitting_claims(const files_survey_t* survey = nullptr);

    // --- Claims of a detail file (piece_manage_data_claims.cpp) -------------

    // The pieces a detail file says are present are its claims, not data
    // verified in this run: a bit set in it, or bytes changed on the disk
    // behind its back with the file's stamp put back, once ended a download
    // at 100% over a wrong piece. Unless it says every selected piece is
    // verified (a finished download, whose files took their final names
    // only once verified; one still under its unfinished name is checked
    // whole at the start), every present piece becomes unchecked here and
    // stays counted as present. While the task runs, the claims are
    // checked on the PieceCheckWorker one at a time, spread over the rest
    // of the download in step with its progress and all of them once
    // nothing else is missing; a claim found bad is logged and fetched
    // again. The download is not complete (no file takes its final name,
    // no 100%) while a claim of a selected piece waits for its check. A
    // download done in one run has no claims and costs nothing more.
    void take_detail_claims();
    // A claim of a selected piece is still to be checked.
    bool claims_pending() const;
    // Hands the next claim to the worker when the download's progress calls
    // for it and none is being checked; nothing outside a run, or while a
    // stop holds the checks.
    void pace_claim_checks();
    // Claims checked so far in this table's life that passed and failed.
    std::size_t claims_passed() const { return claims_passed_; }
    std::size_t claims_failed() const { return claims_failed_; }

private:
    // How many claims the download's progress calls for by now.
    std::size_t claims_due() const;
    // The worker's verdict on a claim.
    void on_claim_check(std::int32_t piece, const piece_check_result_t& result);
    // The claim is still to be checked.
    bool claim_open(std::int32_t piece) const;
    // The claims, ascending; those before next_claim_ were handed out or
    // found settled. claim_checking_: the one on the worker (-1 none).
    std::vector<std::int32_t> claims_;
    std::size_t next_claim_ = 0;
    std::int32_t claim_checking_ = -1;
    // The pieces missing when the claims were taken: the rest of the
    // download their checks are spread over.
    std::uint32_t rest_at_claims_ = 0;
    std::size_t claims_passed_ = 0;
    std::size_t claims_failed_ = 0;

    struct waiting_read_t {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        std::int32_t rank = 0;
    };
    // Hands the piece's check to the worker.
    void post_worker_check(std::int32_t piece);
    // Hands the check of a piece held whole in its cache entry to the worker,
    // which hashes the entry's block where it lies; false when the cache
    // does not hold it whole (it is checked here then).
    bool post_cached_check(std::int32_t piece);
    // The debug line of a check that reads the piece from the files.
    void log_check_from_files(std::int32_t piece) const;
    // Where a worker's verdict goes: a message to this table's thread.
    verdict_sink_t verdict_message();
    // The check of a piece, registered as the one whose verdict counts; its
    // verdict goes to `sink` on the thread that ran it.
    PieceCheckWorker::job_t check_job(std::int32_t piece, const verdict_sink_t& sink);
    // The GUI thread's part of cancel_worker_checks: the verdicts still to
    // come no longer count and the reads waiting for them are refused.
    void forget_worker_checks();
    // The piece is read from the piece-part file, which keeps all of it: it
    // is checked from there, on the storage thread.
    bool piece_part_serves(std::int32_t piece) const;
    // Some of the piece's slices lie in the files alone (written, not
    // cached), trailing padding aside.
    bool part_only_in_files(std::int32_t piece) const;
    // The worker's verdict on a piece, on the GUI thread.
    // `differing`: the debug comparison with the reference copies, when one
    // was made.
    void on_worker_check(std::int32_t piece, std::uint64_t serial, const piece_check_result_t& result,
                         const std::vector<std::uint32_t>* differing);
    // The verdict on an unchecked piece that reads wait for.
    // `of_copy`: the check hashed the piece's cached copy (a copy of a
    // complete download that fails has the files checked alone then).
    void on_upload_check(std::int32_t piece, const piece_check_result_t& result, std::vector<waiting_read_t> reads,
                         bool of_copy);
    // A waiting read goes the way of any read for uploading when
    // `may_serve` and the piece is verified; else the task hears it refused.
    void answer_read(std::int32_t piece, const waiting_read_t& read, bool may_serve);
    // A present piece found bad: no longer counted, the task told.
    void drop_bad_present_piece(std::int32_t piece);
    // The rest of verify_piece once the piece's digest (or the failed read)
    // is known.
    int apply_verdict(std::int32_t piece, bool read, const std::uint8_t* digest,
                      const std::vector<std::uint32_t>& checksums);
    bool checks_here_ = false;
    // Detail saves queued and not yet done (queue_detail_save).
    std::atomic<int> detail_saves_queued_{0};
    // Pieces on the worker, each with the serial of its job.
    std::map<std::int32_t, std::uint64_t> checking_;
    // Reads for uploading waiting for the verdict on their unchecked piece,
    // and the pieces among them whose check hashes their cached copy.
    std::map<std::int32_t, std::vector<waiting_read_t>> reads_after_check_;
    std::set<std::int32_t> copy_checks_;
    std::uint64_t check_serial_ = 0;
    Core_Common::message_sender check_sender_;

    // Those waiting for the verdict of a piece (save_block's `later`), and
    // the messages that tell them.
    std::multimap<std::int32_t, piece_verdict_callback_t> verdict_waiters_;
    Core_Common::message_sender verdict_sender_;
    std::vector<piece_verdict_callback_t> take_verdict_waiters(std::int32_t piece);
    // The waiters hear `result` from a message (they may call back into the
    // table).
    void post_verdict(std::vector<piece_verdict_callback_t> waiting, int result);
    // Every waiter hears that its piece's data is forgotten.
    void tell_verdicts_lost();
    // The check of a piece whose cached copy lacks some bytes that lie in
    // the files alone (or holds them, but could not hand them on): the copy's
    // block is shared and the rest read on the storage thread, after the
    // task's writes queued before, where the piece is hashed too (a copy
    // that lacks nothing is hashed on the worker); false when the cache
    // holds no copy of it.
    bool post_parts_check(std::int32_t piece);
    // The check of a piece from its cached copy: the job with the copy's
    // shared block, the ranges the copy lacks that lie in the files, and
    // the piece-part file's view when that keeps the piece.
    struct copy_check_t {
        PieceCheckWorker::job_t job;
        std::vector<slice_range_t> in_files;
        std::shared_ptr<const piece_part_view_t> kept;
    };
    // Shares the copy's block (false when the cache holds no copy of the
    // piece); the verdict goes to `sink`.
    bool copy_check(std::int32_t piece, const verdict_sink_t& sink, copy_check_t& check);
    // On the storage thread: the bytes the copy lacks read, then the piece
    // hashed there.
    static void run_copy_check(copy_check_t& check);

    // The piece-part file's disk work goes to the storage thread after the
    // task's writes queued before it; the list, planned here, already says
    // what the file will hold. `bytes` are the save's data (none for -1).
    // Without bytes, a piece's save reads the piece there first, from the
    // files as they will be once the writes queued before are done. A copy
    // that fails loses the piece when `lose_on_failure` and the piece has
    // bytes of a skipped file.
    void queue_piece_part_save(piece_part_save_t save, Core_Common::shared_bytes bytes, bool lose_on_failure);
    // The save's outcome, when the file did not match or could not be
    // written.
    void on_piece_part_saved(const piece_part_save_t& save, bool written, bool matched, bool lose_on_failure);
    // The list as the piece-part file will hold it: the boundary pieces of
    // the files' current priorities, every range inside its piece. The file
    // itself is read only when its path is set; afterwards the list knows
    // what it holds and what the storage thread will write to it.
    void refresh_piece_part_list();
    // The list takes what load_piece_part_file read into it (`loaded`, the
    // file's piece length): the records that still are boundary pieces, or,
    // for a file that could not be read, the pieces' own data.
    void take_piece_part_file(bool loaded, std::uint32_t length);
    // Counts the settings of the path: a read of the file made for an
    // earlier one is stale.
    std::uint64_t piece_part_load_round_ = 0;
    // set_piece_part_path_later's read is out and the list does not yet
    // know what the file holds.
    bool piece_part_load_out_ = false;
    // set_piece_part_path_for_check left the file's read to the check.
    bool piece_part_read_by_check_ = false;
    Core_Common::message_sender piece_part_sender_;
    // A piece from the piece-part file failed its check: the list no longer
    // holds it.
    void drop_bad_piece_part(std::int32_t piece);
    // The answers of report_file_error's looks at a damaged file.
    Core_Common::message_sender fault_sender_;

    // --- Members -------------------------------------------------------------

    std::vector<std::int32_t> verify_pending_;
    // Data files looked at on disk by find_damaged_file since the table was
    // made: what the checks of the files cost.
    std::uint64_t files_checked_ = 0;
    bool reference_copies_found_ = false;
    PieceManageCallback* callback_;
    Storage storage_;
    StorageThread& storage_thread_;
    PieceCacheHandler& cache_;
    boost::system::error_code file_error_;
    std::uint32_t preview_head_bytes_ = initial_preview_head_bytes;
    std::uint32_t preview_tail_bytes_ = initial_preview_tail_bytes;
    std::set<std::int32_t> preview_pieces_;
    bool preview_checked_ = false;
    bool preview_done_ = false;
    bool sequential_decided_ = false;
    bool sequential_enabled_ = false;
    std::int32_t sequential_file_ = -1;
    std::vector<std::uint8_t> piece_states_;
    std::uint64_t total_length_ = 0;
    std::uint32_t piece_length_ = 0;
    std::uint32_t selected_count_ = 0;
    std::uint32_t missing_count_ = 0;
    std::map<std::int32_t, std::unique_ptr<PieceSliceManage>> partial_;
    std::int32_t prepared_ = 0;
    std::vector<std::uint16_t> availability_;
    PieceBuckets buckets_;
    // Pieces to continue before anything new: partial pieces that lost all
    // their requests, picked boundary pieces, pieces restored from resume
    // data.
    std::vector<std::int32_t> resume_list_;
    // Up to three pieces picked first; kept only while fewer than three
    // selected pieces are present, so a starting download finishes pieces
    // (it has something to offer) before it opens new ones.
    std::vector<std::int32_t> first_pieces_;
    HashManage hash_manage_;
    // Who sent the data of pieces that failed; convicted senders go to
    // PieceManageCallback::on_sender_blamed.
    PieceBlame blame_;
    // Pieces fetched by one source alone (lone_piece).
    std::unordered_set<std::int32_t> lone_pieces_;
    std::unique_ptr<PiecePartList> piece_part_list_;
    std::wstring piece_part_path_;

    // Finds the slice of a block: the piece partial, the block inside one
    // slice. Null when there is none.
    PieceSliceManage* find_slice(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                 std::uint32_t& slice) const;
    // Verification passed or failed: cached copy written out or the piece
    // counted, slice record gone, failure reported (settle_piece), and
    // those waiting for the verdict told. Returns the save result.
    int finish_piece(std::int32_t piece, int verify_result);
    int settle_piece(std::int32_t piece, int verify_result);
    // The piece's data is on disk: tell the files and the task.
    void count_piece(std::int32_t piece);
    // The piece's data is lost: slice record gone, missing, error reported.
    void lose_piece(std::int32_t piece);
    // Marks a whole slice holding a stored block with `bits`.
    void mark_slice(std::int32_t piece, std::uint32_t offset, std::uint32_t length, std::uint8_t bits);
    // While debugging: compares the piece with reference copies of its files
    // (each file's name followed by ".correct"), a line per differing 16 KiB
    // step or one that all passed; nothing when a copy is missing.
    void compare_with_reference_copies(std::int32_t piece, const char* data);
    // The table as the picker reads it (piece_manage_data_selection.cpp).
    class picker_table_t;
    // A lone piece that another source is fetching now.
    bool kept_from(std::int32_t piece, const slice_requester_t& requester) const;
    // Marks the picked slice requested and gives out its place.
    void take_slice(const slice_pick_t& pick, std::int32_t& piece, std::uint32_t& offset, std::uint32_t& length);
    // A video file the sequential walk may choose: selected, not complete,
    // not empty.
    bool sequential_candidate(std::size_t file) const;
    // The boundary pieces as fresh piece-part records; file_skipped tells
    // whether a file is skipped.
    std::vector<piece_part_record_t> boundary_pieces(bool& file_skipped) const;
    // Every verified piece held whole, every slice with data of a partial
    // piece held.
    void fill_piece_part_list();
};

}  // namespace Core_BitTorrent
