/*
 * Holds one state byte for each piece of a torrent, with the records of partly fetched pieces, the
 * counts of selected and missing pieces, and the buckets wanted pieces are picked from. A received
 * block enters through save_block and goes to the shared cache. Once the last slice has its data,
 * the piece is hashed here or on a worker, and finish_piece flushes and counts it or makes it
 * wanted again. set_state and refile keep states, missing count and buckets in step, whereas bulk
 * changes to the states need recount or apply_priorities after them. Disk work is queued on the
 * storage thread, and failed transfers come back through drain_completed_writes and lose_piece.
 */
#include "core/bittorrent/pieces/piece_manage_data.h"

#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/pieces/piece_cache_handler.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/core_globals.h"
#include "core/common/digest.h"
#include "core/common/file_system.h"
#include "core/common/file_t.h"
#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/system_errors.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace Core_BitTorrent {

namespace {

// Step in which differing_steps compares and log_reference_comparison reports; both must use the
// same one, or the logged ranges would be wrong. The last step of a piece may be shorter: 40000
// bytes are compared as 16384, 16384 and 7232.
constexpr std::uint32_t compare_step = 16384;

}  // namespace

// The state table starts with one blank piece, the same as size_table makes for a total of zero,
// so code that looks at the last piece finds an entry even before a layout is known.
PieceManageData::PieceManageData(StorageCallback* task, PieceManageCallback* task_callback,
                                 StorageThread& task_storage_thread, PieceCacheHandler& piece_cache)
    : callback_(task_callback),
      storage_(task),
      storage_thread_(task_storage_thread),
      cache_(piece_cache),
      piece_states_(1, 0),
      piece_part_list_(std::make_unique<PiecePartList>()) {
    // Finishing files (sync, cut, rename) follows the task's queued writes
    // on the storage thread instead of holding the GUI thread.
    storage_.set_file_work_runner([this](std::function<void()> work) {
        storage_write_request_t request;
        request.storage = &storage_;
        // File work belongs to no piece, hence -1. drain_completed_writes passes over a request
        // whose piece number is not valid.
        request.piece = -1;
        request.file_work = std::move(work);
        storage_thread_.post_write(std::move(request));
    });
}

PieceManageData::~PieceManageData() {
    // The shared cache must not keep entries of a piece manager that is gone.
    drop_cached_pieces();
    // A queued detail save holds a pointer to this object, so the queue has to be dealt with
    // before the members go.
    end_queued_work();
}

// --- Lengths and positions -----------------------------------------------------

std::uint32_t PieceManageData::piece_size(std::int32_t piece) const {
    if (!valid_piece(piece)) return 0;
    // The last piece takes what is left: with a total of 1000 and pieces of 300, piece 3 starts at
    // 900 and has 100 bytes. The single piece of an empty torrent gets size 0, which callers must
    // expect.
    if (std::uint32_t(piece) + 1 == piece_count()) return static_cast<std::uint32_t>(total_length_ - piece_offset(piece));
    return piece_length_;
}

// Gives 0 while no layout is set, to avoid dividing by zero. The result is not held against the
// table: with 1000 bytes in pieces of 300, offset 1200 gives 4 although the last piece is 3.
std::int32_t PieceManageData::piece_of_offset(std::uint64_t offset) const {
    return piece_length_ == 0 ? 0 : static_cast<std::int32_t>(offset / piece_length_);
}

// A slice past the piece's end, or one of an invalid piece (size 0), has length 0, and the last
// slice gets the remainder. The start is computed in 64 bits so that a large slice number cannot
// wrap round to a small offset.
std::uint32_t PieceManageData::slice_length(std::int32_t piece, std::uint32_t slice) const {
    const std::uint64_t start = std::uint64_t{slice} * slice_size;
    const std::uint32_t size = piece_size(piece);
    return start >= size ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(slice_size, size - start));
}

// Bytes of the slice that have to be fetched. For a slice at 5000 with 400 bytes, padding from
// 5100 to 5400 gives 100, while padding from 5100 to 5200 leaves 400, because real data follows
// it. A slice that reaches past the storage's own length is not searched for padding. mark_slice
// compares a received length with this value.
std::uint32_t PieceManageData::slice_data_length(std::int32_t piece, std::uint32_t slice) const {
    const std::uint32_t length = slice_length(piece, slice);
    const std::uint64_t start = piece_offset(piece) + std::uint64_t{slice} * slice_size;
    if (length == 0 || start + length > storage_.total_length()) return length;
    std::uint64_t padding_offset = 0;
    std::uint32_t padding_length = 0;
    if (!storage_.find_padding_in_range(start, length, padding_offset, padding_length)) return length;
    // Only padding that runs to the slice's end shortens what is fetched.
    if (padding_offset + padding_length != start + length) return length;
    return static_cast<std::uint32_t>(padding_offset - start);
}

// Piece numbers are signed 32-bit values. The quotient must stay below their maximum, not merely
// reach it, because size_table rounds up and may add one more piece. Refusing a length of 0 first
// keeps the division valid.
bool PieceManageData::usable_piece_length(std::uint64_t total, std::uint64_t length) {
    if (length == 0 || length > max_piece_length) return false;
    return total / length < static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
}

// Rounds the piece count up: 1000 bytes in pieces of 300 give (1000 + 299) / 300 = 4. Every state
// byte is reset, priorities included, but slice records, counts and buckets are not touched. A
// caller therefore drops the partial pieces before and runs recount and apply_priorities after, as
// load_bitfield_status does.
void PieceManageData::size_table(std::uint64_t total, std::uint32_t length) {
    total_length_ = total;
    piece_length_ = length;
    std::uint64_t count = 1;
    if (total != 0 && length != 0) count = (total + length - 1) / length;
    piece_states_.assign(count, 0);
    piece_part_list_->set_layout(piece_length_, piece_count());
}

// Turns the bytes from start up to but not including end into an inclusive pair of pieces. With
// pieces of 300, the range 300 to 600 gives first 1 and last 1, since byte 599 is the last one
// meant. Both are cut to the table, so a file reaching past it cannot lead to an index outside. On
// an empty range the result is false and first and last stay as they were.
bool PieceManageData::pieces_of_range(std::uint64_t start, std::uint64_t end, std::int32_t& first,
                                      std::int32_t& last) const {
    const std::uint32_t count = piece_count();
    if (end <= start || count == 0) return false;
    if (piece_length_ == 0) {
        first = last = 0;
        return true;
    }
    first = static_cast<std::int32_t>(std::min<std::uint64_t>(start / piece_length_, count - 1));
    last = static_cast<std::int32_t>(std::min<std::uint64_t>((end - 1) / piece_length_, count - 1));
    return true;
}

// Unlike pieces_of_range, this gives the end as one past the last piece, for loops of the form
// piece < end. An unknown file index or an empty file gives false, and end is then left unset.
bool PieceManageData::file_pieces(std::size_t file, std::int32_t& first, std::int32_t& end) const {
    if (file >= storage_.file_count()) return false;
    const CFileEntry& entry = storage_.file(file);
    std::int32_t last = -1;
    if (!pieces_of_range(entry.offset(), entry.offset() + entry.size(), first, last)) return false;
    end = last + 1;
    return true;
}

// Null when the piece has no record, which is the usual case for whole and untouched pieces. The
// record belongs to partial_, so the pointer is stale once delete_slice_record or one of the
// forget methods has run.
PieceSliceManage* PieceManageData::slice_record(std::int32_t piece) const {
    const auto it = partial_.find(piece);
    return it == partial_.end() ? nullptr : it->second.get();
}

// --- The table as a whole -----------------------------------------------------------

std::vector<std::int32_t> PieceManageData::partial_pieces() const {
    // The numbers are copied, so a caller may delete slice records while walking the result.
    std::vector<std::int32_t> pieces;
    for (const auto& [piece, record] : partial_) pieces.push_back(piece);
    return pieces;
}

void PieceManageData::set_piece_hashes(const char* hashes, std::size_t size) {
    hash_manage_.set_piece_hashes(hashes, size);
}

// Rebuilds both counts and the bucket membership from the state bytes. Needed after anything that
// writes states without set_state, such as restore_state or size_table.
void PieceManageData::recount() {
    selected_count_ = 0;
    missing_count_ = 0;
    for (std::uint32_t i = 0; i < piece_count(); ++i) {
        if (piece_priority_of(piece_states_[i]) != 0) ++selected_count_;
        if (piece_state_is_wanted(piece_states_[i])) ++missing_count_;
        refile(static_cast<std::int32_t>(i));
    }
}

// Clears the state proper and leaves the priority, selection and cached bits alone. The missing
// count and the buckets do not follow, so recount has to run before they are used.
void PieceManageData::forget_presence() {
    for (std::uint8_t& state : piece_states_) state &= static_cast<std::uint8_t>(~piece_state_mask);
}

// Callers waiting for a verdict are told first, while their entries can still be matched to a
// piece. The have state of whole pieces survives, and only the traces of unfinished ones go:
// records, pending checks, the resume list and the two bits that mirror them.
void PieceManageData::forget_partial_pieces() {
    tell_verdicts_lost();
    partial_.clear();
    verify_pending_.clear();
    resume_list_.clear();
    for (std::uint8_t& state : piece_states_) {
        state &= static_cast<std::uint8_t>(~(piece_partial_bit | piece_verify_pending_bit));
    }
}

// Checks on the worker are called off before any state is changed, so that their results do not
// meet a table already declared whole. Each piece then loses its slice record and goes through
// set_state, which also takes it out of the buckets.
void PieceManageData::mark_all_present() {
    call_off_worker_checks();
    verify_pending_.clear();
    for (std::uint32_t i = 0; i < piece_count(); ++i) {
        const auto piece = static_cast<std::int32_t>(i);
        delete_slice_record(piece);
        piece_states_[i] &= static_cast<std::uint8_t>(~piece_verify_pending_bit);
        set_state(piece, piece_verified);
    }
    // set_state has already lowered the count for pieces that were wanted. The plain zero makes
    // the result right even when the count was out of date beforehand.
    missing_count_ = 0;
    recompute_present_bytes();
}

void PieceManageData::forget_all_data() {
    // The data is gone, so is every slice's.
    call_off_worker_checks();
    tell_verdicts_lost();
    partial_.clear();
    verify_pending_.clear();
    resume_list_.clear();
    for (std::uint8_t& state : piece_states_) {
        // Priority, fully-selected and cached bits are kept, so the user's choice of files
        // outlives the data. As in forget_presence, the counts and buckets are not adjusted here.
        state &= static_cast<std::uint8_t>(~(piece_state_mask | piece_partial_bit | piece_verify_pending_bit));
    }
    reset_piece_part_list();
}

// Raw write for loading a saved table: neither the missing count nor the buckets follow, and
// recount makes up for that once the whole table is restored. The piece must be in range, and
// state must hold state bits alone, because it is not masked and would spill into the priority or
// flag bits.
void PieceManageData::restore_state(std::int32_t piece, std::uint8_t state) {
    piece_states_[piece] = static_cast<std::uint8_t>((piece_states_[piece] & ~piece_state_mask) | state);
}

// A piece stands in the resume list once, in the order in which it was added.
// release_slice_request keeps to the same rule.
void PieceManageData::add_resume_piece(std::int32_t piece) {
    if (std::find(resume_list_.begin(), resume_list_.end(), piece) == resume_list_.end()) {
        resume_list_.push_back(piece);
    }
}

void PieceManageData::shuffle_buckets() {
    if (buckets_.active()) buckets_.shuffle();
}

void PieceManageData::reevaluate_sequential_mode() {
    preview_checked_ = false;
    evaluate_sequential_mode();
}

// Runs may nest. The first call sets up availability and buckets and returns true, and further
// calls raise the counter and return false. After two calls of begin_run, the second end_run is
// the one that tears down.
bool PieceManageData::begin_run() {
    if (prepared_++ > 0) return false;
    availability_.assign(piece_count(), 0);
    buckets_.reset(piece_count());
    // refile does nothing while the buckets are inactive and files a piece under its availability,
    // so both are reset before this loop.
    for (std::uint32_t i = 0; i < piece_count(); ++i) refile(static_cast<std::int32_t>(i));
    preview_checked_ = false;
    preview_done_ = false;
    buckets_.shuffle();
    evaluate_sequential_mode();
    // A piece wholly inside a file's trailing padding has no data to fetch.
    for (std::uint32_t i = 0; i < piece_count(); ++i) {
        const auto piece = static_cast<std::int32_t>(i);
        const std::uint64_t start = piece_offset(piece);
        const std::uint32_t size = piece_size(piece);
        std::uint64_t padding_offset = 0;
        std::uint32_t padding_length = 0;
        if (size != 0 && start + size <= storage_.total_length() &&
            storage_.find_padding_in_range(start, size, padding_offset, padding_length) &&
            padding_offset == start && padding_length == size) {
            // Going through set_state takes the piece out of the buckets filled above and lowers
            // the missing count. Pieces with padding in their tail alone are left to
            // ensure_slice_record, which asks for padding that starts after the piece's first
            // byte.
            set_state(piece, piece_verified);
        }
    }
    pace_claim_checks();
    return true;
}

// Undoes begin_run when the last nested run ends. The test for a positive counter makes a surplus
// call harmless to it. Slice records and states stay, so the data of partial pieces is there for
// the next run.
void PieceManageData::end_run() {
    if (prepared_ > 0 && --prepared_ == 0) {
        availability_ = {};
        buckets_.clear();
        for (auto& [piece, record] : partial_) record->forget_contributors();
        // The peers named are gone with the run.
        blame_.clear();
        lone_pieces_.clear();
    }
}

// --- Cached copies and the storage thread ---------------------------------------------

void PieceManageData::drop_cached_pieces() {
    // The cached bit is what shows which pieces the shared cache holds for this object. A piece
    // whose bit was cleared wrongly would be passed over here and its entry left in the cache.
    for (std::uint32_t i = 0; i < piece_count(); ++i) {
        if (piece_states_[i] & piece_cached_bit) cache_.drop_piece(*this, static_cast<std::int32_t>(i));
    }
}

void PieceManageData::flush_cached_copies() {
    for (std::uint32_t i = 0; i < piece_count(); ++i) {
        // The cache asks for this out value, but nothing here depends on it: counting a piece
        // after its final write concerns settle_piece alone.
        bool final_write_queued = false;
        if (piece_states_[i] & piece_cached_bit) {
            cache_.flush_piece(*this, static_cast<std::int32_t>(i), false, final_write_queued);
        }
    }
}

// Two conditions, because a write that has left the queue may still wait in the completed list.
// Until drain_completed_writes has taken it, it can still turn a piece back to missing or lead to
// one being counted.
bool PieceManageData::writes_settled() const {
    return !storage_thread_.has_queued_write(&storage_, -1) && !storage_thread_.has_completed_write(&storage_);
}

bool PieceManageData::has_completed_writes() const { return storage_thread_.has_completed_write(&storage_); }

void PieceManageData::cancel_queued_reads() { storage_thread_.cancel_reads(&storage_); }

void PieceManageData::drop_queued_reads() { storage_thread_.drop_reads(&storage_); }

bool PieceManageData::has_queued_writes() const { return storage_thread_.has_queued_write(&storage_, -1); }

// `performed` may be empty, as in report_file_error, where the work posts its own answer.
// after_queued_work uses it the other way round, with empty work.
void PieceManageData::queue_file_work(std::function<void()> work, std::function<void()> performed) {
    storage_write_request_t request;
    request.storage = &storage_;
    request.piece = -1;
    request.file_work = std::move(work);
    request.performed = std::move(performed);
    storage_thread_.post_write(std::move(request));
}

void PieceManageData::after_queued_work(std::function<void()> then) {
    // `then` goes through the message queue on both paths, so it does not run inside this call.
    // The queued request takes the sender's address, not this object, and retire_queued_work
    // closes that sender.
    Core_Common::message_sender* sender = &fault_sender_;
    // Nothing of the task queued: what its work posted is in the message
    // queue already, ahead of `then`. Without a worker nothing queued is
    // performed before a stop does it here.
    if (!storage_thread_.worker_running() || !has_queued_writes()) {
        sender->post(std::move(then), "PieceManageData::after_queued_work");
        return;
    }
    // Posted once the request is out of the queue: `then` finds no work of
    // this request queued.
    queue_file_work([] {}, [sender, then = std::move(then)] {
        sender->post(then, "PieceManageData::after_queued_work");
    });
}

void PieceManageData::queue_lasting_work(std::function<void()> work) {
    storage_thread_.post_write(lasting_work_request(&storage_, std::move(work)));
}

void PieceManageData::queue_detail_save(std::function<void()> save) {
    // Counted before the request is posted, because the worker may perform it at once and its
    // decrement has to find the increment. While the counter is above zero, end_queued_work
    // carries out the queue instead of cancelling it straight away.
    ++detail_saves_queued_;
    // The save uses the layout and this counter, both kept by a task going
    // away until the worker is past it (retire_queued_work).
    queue_lasting_work([this, save = std::move(save)] {
        save();
        --detail_saves_queued_;
    });
}

bool PieceManageData::storage_worker_running() const { return storage_thread_.worker_running(); }

// Without a running worker a wait would not end, since nobody takes requests from the queue, so
// they are performed on the calling thread.
void PieceManageData::finish_queued_work() {
    if (storage_thread_.worker_running()) {
        wait_for_writes();
    } else {
        storage_thread_.perform_here();
    }
}

// A queued detail save is let through before the cancel, as it writes the state a restarted
// download continues from. With no save waiting, the remaining writes and reads are cancelled at
// once.
void PieceManageData::end_queued_work() {
    if (detail_saves_queued_ > 0) finish_queued_work();
    storage_thread_.cancel_writes(&storage_);
    cancel_queued_reads();
}

void PieceManageData::retire_queued_work(std::shared_ptr<void> keep) {
    // The work still done reports through these; its answers have nobody
    // to go to.
    for (Core_Common::message_sender* sender : {&check_sender_, &verdict_sender_, &piece_part_sender_, &fault_sender_}) {
        sender->close();
    }
    storage_.part_from_task();
    // A check the worker is in the middle of reads the layout: the storage
    // thread waits for its end, so the layout is let go only after it.
    if (PieceCheckWorker::instance().call_off(&storage_)) {
        queue_lasting_work([layout = &storage_] { PieceCheckWorker::instance().cancel(layout); });
    }
    // Comes last so that the cancel queued above is already in the queue when the layout is handed
    // over. `keep` goes along with it, so that what the queued work still uses stays alive there.
    storage_thread_.retire(&storage_, std::move(keep));
}

void PieceManageData::retire_after_work(std::vector<std::function<void()>> last_work, std::shared_ptr<void> keep) {
    storage_thread_.retire_late(&storage_, std::move(keep), std::move(last_work));
}

void PieceManageData::expect_retire_after_work() { storage_thread_.expect_late_retirement(); }

void PieceManageData::drop_queued_work() {
    storage_thread_.drop_writes(&storage_);
    drop_queued_reads();
}

void PieceManageData::close_files_after_queued_work() {
    storage_.forget_open_files();
    // Nothing to close when no work of the task is left there to open a
    // file and none is open.
    bool any_open = false;
    for (std::size_t i = 0; i < storage_.file_count() && !any_open; ++i) any_open = storage_.file(i).shown_state().open;
    if (!any_open && !has_queued_writes()) return;
    // The close is queued so that it follows the writes already waiting. Closing straight away
    // would let one of those writes open its file again afterwards.
    queue_lasting_work([&storage = storage_] { storage.close_files_on_disk(); });
}

void PieceManageData::keep_queued_work() { storage_thread_.keep_queued_work(&storage_); }

std::uint64_t PieceManageData::queued_write_bytes() const { return storage_thread_.pending_write_bytes(); }

// --- Progress ----------------------------------------------------------------------

std::uint64_t PieceManageData::selected_bytes() const {
    // Zero is taken out first because the count minus one would wrap. Only the last piece can be
    // shorter than the rest: with 1000 bytes in pieces of 300 and pieces 0, 1 and 3 selected, the
    // sum is 2 * 300 + 100 = 700.
    if (selected_count_ == 0) return 0;
    const auto last = static_cast<std::int32_t>(piece_count() - 1);
    if (piece_priority_of(piece_states_[last]) != 0) {
        return std::uint64_t{selected_count_ - 1} * piece_length_ + piece_size(last);
    }
    return std::uint64_t{selected_count_} * piece_length_;
}

// has_piece is used here, as in refile, for a piece that is still wanted, not for one already
// held. A partly fetched piece counts with its full size: with 1000 bytes in pieces of 300 and
// pieces 1 and 3 missing, 300 + 100 = 400 are left.
std::uint64_t PieceManageData::bytes_left() const {
    if (missing_count_ == 0) return 0;
    const auto last = static_cast<std::int32_t>(piece_count() - 1);
    if (has_piece(last)) return std::uint64_t{missing_count_ - 1} * piece_length_ + piece_size(last);
    return std::uint64_t{missing_count_} * piece_length_;
}

// Rounded down, so 1000 is reached when nothing selected is left and not before: 700 selected with
// 400 left gives 300 * 1000 / 700 = 428. read_block relies on this to tell a complete selection.
// An empty selection counts as complete.
std::uint32_t PieceManageData::selection_permille() const {
    const std::uint64_t selected = selected_bytes();
    if (selected == 0) return 1000;
    return static_cast<std::uint32_t>((selected - bytes_left()) * 1000 / selected);
}

// Measured against the whole torrent, skipped files included, where selection_permille looks at
// the selected pieces. A total of zero counts as complete, which also avoids the division.
std::uint32_t PieceManageData::torrent_permille() const {
    if (total_length_ == 0) return 1000;
    return static_cast<std::uint32_t>(downloaded_bytes() * 1000 / total_length_);
}

// Gives 0 outside a run and -1 when a listed piece has no entry in the availability table. The
// first bucket's list serves as the list of wanted pieces.
std::int32_t PieceManageData::availability_percent() const {
    if (prepared_ == 0 || piece_count() == 0 || !buckets_.active()) return 0;
    // Over the wanted pieces, or over all pieces when none is wanted.
    std::vector<std::int32_t> all;
    const std::vector<std::int32_t>* considered = &buckets_.buckets[0].pieces;
    if (considered->empty()) {
        all.resize(piece_count());
        for (std::uint32_t i = 0; i < piece_count(); ++i) all[i] = static_cast<std::int32_t>(i);
        considered = &all;
    }
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (const std::int32_t piece : *considered) {
        if (piece < 0 || std::size_t(piece) >= availability_.size()) return -1;
        sum += availability_[piece];
        if (availability_[piece] != 0) ++count;
    }
    const std::uint64_t n = considered->size();
    // Below 100 the value is the share of pieces that some peer has; from 100 on it is the average
    // number of copies. Four pieces with 2, 0, 1 and 3 copies give 3 * 100 / 4 = 75, and with 2,
    // 1, 1 and 3 copies 7 * 100 / 4 = 175. The list cannot be empty here, because an empty one was
    // replaced by all pieces.
    return static_cast<std::int32_t>((count == n ? sum : count) * 100 / n);
}

// --- Availability ----------------------------------------------------------------

std::uint16_t PieceManageData::availability_of(std::int32_t piece) const {
    if (piece < 0 || std::size_t(piece) >= availability_.size()) return 0;
    return availability_[piece];
}

// The buckets are given the old count, which is how the piece is filed at that moment. Table and
// buckets must change together, or a later removal would look in the wrong place. At the type's
// maximum the count stays put rather than wrapping to 0.
void PieceManageData::availability_inc(std::int32_t piece) {
    if (piece < 0 || std::size_t(piece) >= availability_.size()) return;
    const std::uint16_t a = availability_[piece];
    if (a == UINT16_MAX) return;
    if (buckets_.active()) buckets_.move_up(piece, piece_priority_of(piece_states_[piece]), a);
    availability_[piece] = a + 1;
}

// Mirror of availability_inc. A count of 0 is left alone, because one step further would wrap to
// 65535 and make a piece nobody has look the most common.
void PieceManageData::availability_dec(std::int32_t piece) {
    if (piece < 0 || std::size_t(piece) >= availability_.size()) return;
    const std::uint16_t a = availability_[piece];
    if (a == 0) return;
    if (buckets_.active()) buckets_.move_down(piece, piece_priority_of(piece_states_[piece]), a);
    availability_[piece] = a - 1;
}

// Counts every set bit of the field, cut to the shorter of field and table. remove_peer_bitfield
// takes off the bits set at the time of its own call, so a bit the field gains in between needs
// its own availability_inc, or the counts drift apart.
void PieceManageData::add_peer_bitfield(const BitField& field) {
    const std::uint32_t n = std::min(field.size(), piece_count());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (field.get(i)) availability_inc(static_cast<std::int32_t>(i));
    }
}

void PieceManageData::remove_peer_bitfield(const BitField& field) {
    const std::uint32_t n = std::min(field.size(), piece_count());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (field.get(i)) availability_dec(static_cast<std::int32_t>(i));
    }
}

bool PieceManageData::peer_has_needed_piece(const BitField& field) const {
    // During a run the list of wanted pieces is at hand and shorter to search than the whole
    // table. Without buckets the table is walked with the same has_piece test that refile uses for
    // membership.
    if (buckets_.active()) {
        const auto& wanted = buckets_.buckets[0].pieces;
        return std::any_of(wanted.begin(), wanted.end(), [&](std::int32_t p) { return field.get(p); });
    }
    for (std::uint32_t i = 0; i < piece_count(); ++i) {
        if (field.get(i) && has_piece(static_cast<std::int32_t>(i))) return true;
    }
    return false;
}

// Most significant bit first: piece 10 sets 0x80 >> 2 = 0x20 in byte 1. A held piece that is not
// fully selected stays out, which matches read_block refusing to serve it, while an unchecked one
// is included and gets checked when it is first read. `empty` gives a field of the right length
// with no bit set.
void PieceManageData::get_bitfield_bytes(std::vector<std::uint8_t>& out, bool empty) const {
    out.assign((piece_count() + 7) / 8, 0);
    if (empty) return;
    for (std::uint32_t i = 0; i < piece_count(); ++i) {
        const std::uint8_t s = piece_states_[i];
        if (piece_state_is_have(s) && (s & piece_fully_selected_bit)) out[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    }
}

// --- Buckets and priorities ------------------------------------------------------

void PieceManageData::refile(std::int32_t piece) {
    // Brings the bucket membership of one piece in line with its state, and calling it again
    // changes nothing. It does not move a piece already filed to another priority, so whoever
    // changes the priority bits has to take the piece out first.
    if (!buckets_.active() || !valid_piece(piece)) return;
    const bool wanted = has_piece(piece);
    const bool filed = buckets_.contains(piece);
    const std::uint16_t a = std::size_t(piece) < availability_.size() ? availability_[piece] : 0;
    if (wanted && !filed) buckets_.add(piece, piece_priority_of(piece_states_[piece]), a);
    if (!wanted && filed) buckets_.remove(piece, a);
}

// The way to change a state while counts and buckets are live. The missing count moves only when
// the wanted property changes, so setting a piece to verified twice lowers it at most once. Bits
// outside the state mask are kept. The piece number is not checked here.
void PieceManageData::set_state(std::int32_t piece, std::uint8_t state) {
    std::uint8_t& s = piece_states_[piece];
    const bool was_wanted = piece_state_is_wanted(s);
    s = static_cast<std::uint8_t>((s & ~piece_state_mask) | (state & piece_state_mask));
    const bool wanted = piece_state_is_wanted(s);
    if (wanted && !was_wanted) ++missing_count_;
    if (!wanted && was_wanted) --missing_count_;
    refile(piece);
}

// Neighbouring files with equal priority are treated as one run: with priorities 1, 1 and -1 the
// runs are files 0 to 1 and file 2. A piece lying across two files of the same run is thus inside
// the run and needs no query to the storage. A piece across two runs is visited from both, and
// gets the same bits each time.
void PieceManageData::apply_priorities() {
    const std::size_t files = storage_.file_count();
    for (std::size_t i = 0; i < files;) {
        const std::int32_t priority = storage_.file(i).priority();
        std::size_t j = i;
        while (j + 1 < files && storage_.file(j + 1).priority() == priority) ++j;
        const std::uint64_t run_start = storage_.file(i).offset();
        const std::uint64_t run_end = storage_.file(j).offset() + storage_.file(j).size();
        i = j + 1;
        std::int32_t first = 0;
        std::int32_t last = -1;
        // A run made up of empty files covers no piece.
        if (!pieces_of_range(run_start, run_end, first, last)) continue;
        for (std::int32_t p = first; p <= last; ++p) {
            std::uint8_t& s = piece_states_[p];
            const bool was_selected = piece_priority_of(s) != 0;
            const bool was_wanted = piece_state_is_wanted(s);
            // Taken out before the priority bits change. refile leaves a piece that is already
            // filed where it is, so without this step it would stay under its old priority.
            if (buckets_.active() && buckets_.contains(p)) buckets_.remove(p, availability_[p]);
            const std::uint64_t start = piece_offset(p);
            const std::uint64_t end = start + piece_size(p);
            std::uint8_t bits = 0;
            if (start < run_start || end > run_end) {
                // Shared with a neighbouring file.
                if (storage_.range_all_skipped(start, end - start)) {
                    bits = 0;
                } else {
                    // The most urgent of the files sharing the piece decides. When one of them is
                    // skipped, the piece is still fetched for the others but lacks the
                    // fully-selected bit, so get_bitfield_bytes does not announce it and
                    // read_block does not serve it.
                    bits = piece_priority_bits(storage_.max_priority_in_range(start, end - start));
                    if (storage_.range_all_wanted(start, end - start)) bits |= piece_fully_selected_bit;
                }
            } else {
                bits = piece_priority_bits(priority);
                if (priority != -1) bits |= piece_fully_selected_bit;
            }
            s = static_cast<std::uint8_t>((s & ~(piece_priority_mask | piece_fully_selected_bit)) | bits);
            const bool selected = piece_priority_of(s) != 0;
            const bool wanted = piece_state_is_wanted(s);
            // Both counts move by the difference between old and new bits, so they must be right
            // when this method starts. In return, the second visit to a piece shared by two runs
            // adds nothing.
            selected_count_ = selected_count_ + (selected ? 1 : 0) - (was_selected ? 1 : 0);
            missing_count_ = missing_count_ + (wanted ? 1 : 0) - (was_wanted ? 1 : 0);
            refile(p);
        }
    }
    if (buckets_.active()) buckets_.shuffle();
    recompute_present_bytes();
    // Other files may be selected now: preview and sequential file afresh.
    reevaluate_sequential_mode();
    // report_disk_fault holds back an error equal to the last one told. Forgetting it here lets
    // the same fault be reported again under the new selection.
    file_error_ = {};
}

// Sums up, for each file, the overlap with the pieces held. A file from 250 to 700 with pieces of
// 300, of which 0 and 1 are held, gets 50 + 300 = 350. Used after bulk changes of state, whereas
// count_piece adds a single finished piece through the storage.
void PieceManageData::recompute_present_bytes() {
    for (std::size_t i = 0; i < storage_.file_count(); ++i) {
        CFileEntry& entry = storage_.file(i);
        const std::uint64_t start = entry.offset();
        const std::uint64_t end = start + entry.size();
        std::uint64_t present = 0;
        std::int32_t first = 0;
        std::int32_t last = -1;
        if (pieces_of_range(start, end, first, last)) {
            for (std::int32_t p = first; p <= last; ++p) {
                if (!piece_state_is_have(piece_states_[p])) continue;
                const std::uint64_t from = std::max(start, piece_offset(p));
                const std::uint64_t to = std::min(end, piece_offset(p) + piece_size(p));
                if (to > from) present += to - from;
            }
        }
        entry.set_bytes_present(present);
    }
}

// --- Requests --------------------------------------------------------------------

PieceSliceManage& PieceManageData::ensure_slice_record(std::int32_t piece) {
    // An existing record is returned as it is, because a fresh one would lose the slices already
    // received.
    if (PieceSliceManage* existing = slice_record(piece)) return *existing;
    const std::uint32_t size = piece_size(piece);
    auto record = std::make_unique<PieceSliceManage>(size);
    const std::uint64_t start = piece_offset(piece);
    std::uint64_t padding_offset = 0;
    std::uint32_t padding_length = 0;
    // Padding holds no data and is never fetched. Only padding that runs to
    // the piece's end is taken as such: marking slices after a padding
    // stretch that real data follows would make the piece fail forever.
    if (size != 0 && start + size <= storage_.total_length() &&
        storage_.find_padding_in_range(start, size, padding_offset, padding_length) && padding_offset > start &&
        padding_offset + padding_length == start + size) {
        // Rounded up, because the slice in which the padding begins still has real bytes in front
        // of it. Padding that starts two and a half slices in marks slices from number 3 on, and
        // padding starting exactly at slice 2 marks that one too. Being marked as written, these
        // slices count as complete without ever being fetched.
        const std::uint64_t a = padding_offset - start;
        for (std::uint32_t i = static_cast<std::uint32_t>((a + slice_size - 1) / slice_size); i < record->slice_count();
             ++i) {
            record->set_state(i, PieceSliceManage::slice_written);
        }
    }
    PieceSliceManage& ref = *record;
    partial_[piece] = std::move(record);
    // The bit mirrors the piece's entry in partial_ and must be set and cleared along with it, as
    // delete_slice_record and the two forget methods do.
    piece_states_[piece] |= piece_partial_bit;
    return ref;
}

// Makes pointers and references to the record stale. The piece's state is not changed, so callers
// that give up the data set it to missing themselves. To tell waiting callers a real result, take
// them out beforehand as finish_piece does.
void PieceManageData::delete_slice_record(std::int32_t piece) {
    // A piece whose data goes before its verdict has none to tell.
    post_verdict(take_verdict_waiters(piece), save_block_unknown);
    partial_.erase(piece);
    lone_pieces_.erase(piece);
    if (valid_piece(piece)) piece_states_[piece] &= static_cast<std::uint8_t>(~piece_partial_bit);
}

// save_block accepts a block only while the piece is in the requested state, and takes one request
// off the slice's count for each block it gets. Both are therefore set here together.
void PieceManageData::mark_slice_requested(std::int32_t piece, std::uint32_t slice) {
    PieceSliceManage& record = ensure_slice_record(piece);
    if (slice >= record.slice_count()) return;
    set_state(piece, piece_requested);
    record.set_state(slice, PieceSliceManage::slice_requested);
    record.count_slice_request(slice);
}

// Checks come before any change, so false means nothing was touched. from_piece_part lets a piece
// through that is not wanted at the moment. Slices that already have data are passed over with a
// log line, and the result is still true.
bool PieceManageData::mark_range_requested(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                           bool from_piece_part) {
    if (!valid_piece(piece) || length == 0 || std::uint64_t{offset} + length > piece_size(piece)) return false;
    if (!from_piece_part && !has_piece(piece)) return false;
    PieceSliceManage& record = ensure_slice_record(piece);
    set_state(piece, piece_requested);
    // The slice of the last byte, not of the byte after it: a range ending exactly on a slice
    // border must not mark the next slice as requested.
    const std::uint32_t last = slice_of_offset(offset + length - 1);
    for (std::uint32_t i = slice_of_offset(offset); i <= last && i < record.slice_count(); ++i) {
        if (PieceSliceManage::has_data(record.state_of(i))) {
            // Fetching it again would only throw the data already held away.
            log_error(L"slice already downloaded when set downloading: " + std::to_wstring(piece) + L"-" +
                      std::to_wstring(i));
            continue;
        }
        record.set_state(i, PieceSliceManage::slice_requested);
        record.count_slice_request(i);
    }
    return true;
}

void PieceManageData::count_source_request(std::int32_t piece, std::uint32_t identity, std::int32_t kind) {
    if (PieceSliceManage* record = slice_record(piece)) record->count_request(kind, identity);
}

// Gives the record when the range lies inside one slice, and null for a range that is empty,
// leaves the piece, crosses a slice border or belongs to a piece without a record. `slice` can be
// trusted only when the result is not null.
PieceSliceManage* PieceManageData::find_slice(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                              std::uint32_t& slice) const {
    if (!valid_piece(piece) || length == 0 || std::uint64_t{offset} + length > piece_size(piece)) return nullptr;
    PieceSliceManage* record = slice_record(piece);
    if (!record) return nullptr;
    slice = slice_of_offset(offset);
    if (slice >= record->slice_count()) return nullptr;
    if (std::uint64_t{slice} * slice_size + record->slice_length(slice) < std::uint64_t{offset} + length) {
        return nullptr;
    }
    return record;
}

bool PieceManageData::release_slice_request(std::int32_t piece, std::uint32_t offset, std::uint32_t length) {
    std::uint32_t slice = 0;
    PieceSliceManage* record = find_slice(piece, offset, length, slice);
    if (!record) return false;
    // The withdrawal comes first in the condition, so the request count falls even when the result
    // is false. A count still above zero means another source is fetching the slice, and it must
    // then stay marked as requested.
    if (record->withdraw_slice_request(slice) != 0 || state_of(piece) != piece_requested ||
        !PieceSliceManage::is_requested_without_data(record->state_of(slice))) {
        return false;
    }
    record->set_state(slice, 0);
    // Three outcomes. With nothing left in the record, the piece goes back to missing without one.
    // With data but no other open request, it becomes missing and joins the resume list. With
    // other slices still being fetched, it stays in the requested state.
    if (record->is_untouched()) {
        delete_slice_record(piece);
        set_state(piece, piece_missing);
    } else if (record->first_requested_without_data() == -1) {
        // Nothing of it is being fetched any more: continue it first.
        if (std::find(resume_list_.begin(), resume_list_.end(), piece) == resume_list_.end()) {
            resume_list_.push_back(piece);
        }
        set_state(piece, piece_missing);
    }
    return true;
}

void PieceManageData::drop_piece_source(std::int32_t piece, std::uint32_t identity, std::int32_t kind) {
    PieceSliceManage* record = slice_record(piece);
    if (!record) return;
    record->drop_contribution([this](const std::wstring& line) { log_error(line); }, piece, identity, kind);
}

// --- Storing and verifying -------------------------------------------------------

int PieceManageData::save_block(std::uint32_t source, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                const char* data, std::int32_t rank, bool& still_requested, bool from_peer,
                                const piece_verdict_callback_t& later) {
    // Set before the first way out, so a caller can read the value after any result code.
    still_requested = false;
    std::uint32_t slice = 0;
    PieceSliceManage* record = find_slice(piece, offset, length, slice);
    if (!record) return save_block_unknown;
    // Withdrawn before the block is judged, so a block that is thrown away below also ends its
    // request. A count above zero tells the caller that another source was asked for the same
    // slice.
    still_requested = record->withdraw_slice_request(slice) > 0;
    if (state_of(piece) != piece_requested) {
        discard_block(source, piece, offset, length);
        return save_block_not_requested;
    }
    // When several sources were asked for one slice, the first block to arrive is kept.
    // Overwriting it would also make the sender noted for the slice wrong.
    if (PieceSliceManage::has_data(record->state_of(slice))) {
        discard_block(source, piece, offset, length);
        return save_block_duplicate;
    }
    if (!cache_.store_block(*this, piece, offset, data, length, rank)) {
        // Back to not received, so the slice can be requested again once the storage works.
        record->set_state(slice, 0);
        report_file_error();
        return save_block_storage_failed;
    }
    // Noted after the block was stored, so that only a sender whose bytes are really in the piece
    // can be blamed for it. Data from a source that is not a peer is entered as having no sender.
    blame_.note_sender(piece, slice, record->slice_count(), from_peer ? source : PieceBlame::no_sender);
    // Missing here means that no request is open, not that there is no data. A piece with gaps can
    // be picked again in this state, and a complete one stays in it until its verdict.
    if (record->first_requested_without_data() == -1) set_state(piece, piece_missing);
    if (!record->all_slices_have_data()) return save_block_stored;

    // Gives pieces that were completed earlier their turn now that writes may have ended. This can
    // delete slice records, so `record` must not be used from here on.
    verify_pending_pieces();
    // A source that learns a piece's fate only from the call that completes
    // it (no `later`) has a piece it completed in the cache checked here.
    if (storage_thread_.has_queued_write(&storage_, piece) || check_on_worker(piece, from_peer || later)) {
        if (std::find(verify_pending_.begin(), verify_pending_.end(), piece) == verify_pending_.end()) {
            verify_pending_.push_back(piece);
        }
        piece_states_[piece] |= piece_verify_pending_bit;
        // A piece may have several waiting callers, one entry each. They hear the result as a
        // message later, while this call answers that the verdict is still to come.
        if (later) verdict_waiters_.emplace(piece, later);
        return save_block_verify_later;
    }
    return finish_piece(piece, verify_piece(piece, rank));
}

void PieceManageData::discard_block(std::uint32_t source, std::int32_t piece, std::uint32_t offset,
                                    std::uint32_t length) {
    if (!callback_ || !valid_piece(piece) || length == 0) return;
    callback_->on_data_discarded(piece, static_cast<std::int32_t>(slice_of_offset(offset)), length, source);
}

void PieceManageData::mark_slice(std::int32_t piece, std::uint32_t offset, std::uint32_t length, std::uint8_t bits) {
    PieceSliceManage* record = slice_record(piece);
    if (!record) return;
    const std::uint32_t slice = slice_of_offset(offset);
    if (slice >= record->slice_count()) return;
    bool whole = false;
    // With a piece-part file a slice may be put together from several smaller ranges, so the part
    // list is asked. For a cached store it has to hold the whole slice; for other stores the range
    // just written is enough.
    if (piece_part_list_->contains(piece)) {
        whole = bits == PieceSliceManage::slice_cached
                    ? piece_part_list_->holds_range(piece, slice * slice_size, record->slice_length(slice))
                    : piece_part_list_->holds_range(piece, offset, length);
    } else {
        // Without a piece-part file, one store has to cover the slice from its first byte. The
        // length is compared with slice_data_length, so a slice whose tail is padding is whole
        // without those bytes.
        whole = offset == slice * slice_size && length == slice_data_length(piece, slice);
    }
    if (whole) {
        // The data bits already set are kept, so a slice that is cached and then written carries
        // both marks. The requested mark is dropped, as it is not one of the data bits.
        record->set_state(
            slice, static_cast<std::uint8_t>(bits | (record->state_of(slice) & PieceSliceManage::slice_data_bits)));
    } else if (record->request_count_of(slice) == 0) {
        // A part of a slice counts as not received.
        record->set_state(slice, 0);
    }
}

void PieceManageData::mark_slice_stored(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                        slice_store_enum store) {
    mark_slice(piece, offset, length, store);
}

// --- The piece cache's view ------------------------------------------------------

bool PieceManageData::present_without_slices(std::int32_t piece) const {
    return piece_state_is_have(piece_states_[piece]) && !slice_record(piece);
}

bool PieceManageData::partly_selected(std::int32_t piece) const {
    const std::uint8_t s = piece_states_[piece];
    return piece_priority_of(s) != 0 && !(s & piece_fully_selected_bit);
}

bool PieceManageData::is_piece_hash(std::int32_t piece, const std::uint8_t* digest) const {
    return hash_manage_.is_piece_hash(piece, digest);
}

void PieceManageData::set_piece_cached(std::int32_t piece, bool cached) {
    if (cached) {
        piece_states_[piece] |= piece_cached_bit;
    } else {
        piece_states_[piece] &= static_cast<std::uint8_t>(~piece_cached_bit);
    }
}

void PieceManageData::forget_cached_copy(std::int32_t piece) {
    set_piece_cached(piece, false);
    if (PieceSliceManage* record = slice_record(piece)) record->forget_cached_data();
}

// False means the piece has no slice record, which is different from a record with no ranges: a
// piece held in full has no record either, and present_without_slices tells the two apart.
bool PieceManageData::stored_ranges(std::int32_t piece, slice_store_enum only_in,
                                    std::vector<slice_range_t>& out) const {
    const PieceSliceManage* record = slice_record(piece);
    if (!record) return false;
    if (only_in == slice_store_files) {
        record->written_ranges(out);
    } else {
        record->cached_ranges(out);
    }
    return true;
}

void PieceManageData::mark_stored_slices(std::int32_t piece, slice_store_enum store) {
    if (PieceSliceManage* record = slice_record(piece)) record->mark_data_stored(store);
}

bool PieceManageData::read_through_writes(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                          char* out) {
    bool all_skipped = false;
    return storage_thread_.read_through_writes(storage_, piece_offset(piece) + offset, length, out, false,
                                              all_skipped);
}

int PieceManageData::verify_piece(std::int32_t piece, std::int32_t rank) {
    // Hashed where the bytes lie (the cached copy itself when there is one,
    // mostly hashed ahead while its blocks arrived).
    std::uint8_t digest[20];
    PieceCacheHandler::piece_visitor_t inspect;
    // The slice checksums are used to find the sender of bad data by comparing a failed attempt
    // with a good one. For a piece that is not watched the list stays empty, which saves a pass
    // over the data.
    const bool watched = blame_.watching(piece);
    std::vector<std::uint32_t> checksums;
    if (Core_Common::core_debug_enabled || watched) {
        // Captures locals by reference, so the visitor is valid during the hash_piece call below
        // and must not be kept by the cache.
        inspect = [&](const char* data, std::uint32_t size) {
            if (Core_Common::core_debug_enabled && reference_copies_found_) compare_with_reference_copies(piece, data);
            if (watched) checksums = PieceBlame::slice_checksums(data, size, slice_size);
        };
    }
    const bool read = cache_.hash_piece(*this, piece, rank, digest, inspect);
    return apply_verdict(piece, read, digest, checksums);
}

int PieceManageData::apply_verdict(std::int32_t piece, bool read, const std::uint8_t* digest,
                                   const std::vector<std::uint32_t>& checksums) {
    // Bytes that could not be read say nothing about who sent them. The piece is lost without a
    // verdict, and no sender is blamed or vouched for.
    if (!read) {
        lose_piece(piece);
        return verify_read_failed;
    }
    const bool passed = hash_manage_.is_piece_hash(piece, digest);
    // The state changes before the task is called, so its callbacks see the piece as verified or
    // missing already. The slice record is still there at this point, and finish_piece removes it.
    set_state(piece, passed ? piece_verified : piece_missing);
    const piece_verdict_t verdict = blame_.on_verified(piece, passed, checksums);
    if (callback_) {
        for (const std::uint32_t sender : verdict.blamed) callback_->on_sender_blamed(piece, sender);
        if (!verdict.paroled.empty() || !verdict.vouched.empty()) callback_->on_piece_verdict(piece, verdict);
    }
    return passed ? verify_passed : verify_hash_failed;
}

int PieceManageData::finish_piece(std::int32_t piece, int verify_result) {
    // Those waiting for the verdict hear how the piece was finished, not
    // that its slice record went.
    std::vector<piece_verdict_callback_t> waiting = take_verdict_waiters(piece);
    const int result = settle_piece(piece, verify_result);
    post_verdict(std::move(waiting), result);
    return result;
}

std::vector<PieceManageData::piece_verdict_callback_t> PieceManageData::take_verdict_waiters(std::int32_t piece) {
    std::vector<piece_verdict_callback_t> waiting;
    const auto [first, end] = verdict_waiters_.equal_range(piece);
    // The callbacks are moved out and their entries erased in the same call. A later take for this
    // piece finds nothing, so no caller is told twice: finish_piece relies on this when
    // delete_slice_record asks again.
    for (auto it = first; it != end; ++it) waiting.push_back(std::move(it->second));
    verdict_waiters_.erase(first, end);
    return waiting;
}

void PieceManageData::post_verdict(std::vector<piece_verdict_callback_t> waiting, int result) {
    if (waiting.empty()) return;
    verdict_sender_.post(
        [waiting = std::move(waiting), result] {
            for (const piece_verdict_callback_t& then : waiting) then(result);
        },
        "PieceManageData::piece_verdict");
}

void PieceManageData::tell_verdicts_lost() {
    // Each round removes all entries of the first piece, so the loop ends with an empty table.
    while (!verdict_waiters_.empty()) {
        post_verdict(take_verdict_waiters(verdict_waiters_.begin()->first), save_block_unknown);
    }
}

int PieceManageData::settle_piece(std::int32_t piece, int verify_result) {
    // apply_verdict has already sent such a piece through lose_piece: its record is gone, its
    // state is missing and the fault is reported.
    if (verify_result == verify_read_failed) return save_block_storage_failed;
    bool flushed = true;
    if (verify_result == verify_passed) {
        bool final_write_queued = false;
        if (piece_states_[piece] & piece_cached_bit) {
            // Counted once the last write of the flush is done.
            flushed = cache_.flush_piece(*this, piece, true, final_write_queued);
        }
        // Nothing left to write (no cached copy, or one already on disk):
        // no finished write will count it later.
        if (flushed && !final_write_queued) count_piece(piece);
    }
    // Passed or failed, the slices are of no further use: a good piece is tracked by its state
    // alone, and a bad one is fetched again from the beginning.
    delete_slice_record(piece);
    if (verify_result == verify_hash_failed) {
        // Whatever the piece-part file held of it is as bad (also for a
        // verdict that came later than the block that completed it).
        piece_part_list_->drop_piece(piece);
        if (callback_) callback_->on_piece_failed(piece);
        if (StorageCallback* task = storage_.task()) {
            task->event_log().add_event_param2(event_piece_verify_failed, L"PIECE_INDEX", std::to_wstring(piece),
                                               L"DROP_SIZE", std::to_wstring(piece_size(piece) / 1024) + L" KB");
        }
        return save_block_hash_failed;
    }
    if (!flushed) {
        // Not the sources' fault: the data is good but could not be written.
        set_state(piece, piece_missing);
        report_file_error();
        return save_block_storage_failed;
    }
    return save_block_verified;
}

// Enters a finished piece into the totals and tells the task. It is reached from settle_piece when
// nothing is left to write, or from drain_completed_writes after the final write, and one verdict
// must not take both ways or the bytes would be counted twice.
void PieceManageData::count_piece(std::int32_t piece) {
    const std::uint32_t size = piece_size(piece);
    log_info(L"downloaded_inc: piece = " + std::to_wstring(piece) + L", size = " + std::to_wstring(size));
    std::vector<std::int32_t> finished;
    // The totals are raised before the callbacks, so the task reads up-to-date numbers in them.
    storage_.add_downloaded(piece_offset(piece), size, finished);
    if (callback_) callback_->on_me_have_piece(piece, (piece_states_[piece] & piece_fully_selected_bit) != 0);
    if (!finished.empty()) {
        if (callback_) callback_->on_file_event(finished);
        preview_checked_ = false;
    }
    // The test also holds for an empty list, so without preview pieces the flag is cleared after
    // each counted piece until preview_done_ is set.
    if (!preview_done_ && std::all_of(preview_pieces_.begin(), preview_pieces_.end(), [this](std::int32_t p) {
            return valid_piece(p) && piece_state_is_have(piece_states_[p]);
        })) {
        preview_checked_ = false;
    }
    evaluate_sequential_mode();
    if (callback_) callback_->on_progress_changed();
    pace_claim_checks();
}

// For data the disk lost. The senders are forgotten first, because they did nothing wrong and must
// not be blamed when the piece is judged again. The fault is told last: the task may stop in that
// callback and should find the piece already missing.
void PieceManageData::lose_piece(std::int32_t piece) {
    blame_.forget_senders(piece);
    delete_slice_record(piece);
    set_state(piece, piece_missing);
    report_file_error();
}

// Looks at each waiting piece and checks those whose writes are done. The result counts the
// complete pieces held back for a stop to check, and stays 0 while checks_here_ is off.
std::size_t PieceManageData::verify_pending_pieces() {
    std::size_t held = 0;
    for (std::size_t i = 0; i < verify_pending_.size();) {
        const std::int32_t piece = verify_pending_[i];
        if (checking_.count(piece) != 0 || storage_thread_.has_queued_write(&storage_, piece)) {
            ++i;
            continue;
        }
        if (checks_here_) {
            // The stop's next round checks it on the storage thread.
            const PieceSliceManage* record = slice_record(piece);
            if (record && record->all_slices_have_data()) {
                ++held;
                ++i;
                continue;
            }
        }
        // Erasing moves the next piece to index i, which is why i is not advanced on this path.
        // The entry and its bit go before the check, so that finish_piece works on a piece no
        // longer marked as waiting.
        verify_pending_.erase(verify_pending_.begin() + static_cast<std::ptrdiff_t>(i));
        piece_states_[piece] &= static_cast<std::uint8_t>(~piece_verify_pending_bit);
        // A failed write may have taken the piece's data meanwhile.
        const PieceSliceManage* record = slice_record(piece);
        if (!record || !record->all_slices_have_data()) continue;
        // A piece handed to the worker returns to the end of the list, where this same loop meets
        // it again. It has to be in checking_ by then, or the loop would not get past it.
        if (check_on_worker(piece, true)) {
            verify_pending_.push_back(piece);
            piece_states_[piece] |= piece_verify_pending_bit;
            continue;
        }
        finish_piece(piece, verify_piece(piece, 0));
    }
    return held;
}

void PieceManageData::drain_completed_writes() {
    storage_write_request_t done;
    while (storage_thread_.take_completed_write(&storage_, done)) {
        const std::int32_t piece = done.piece;
        if (!valid_piece(piece)) continue;
        if (done.succeeded) {
            // Only the final write counts, so a piece written in several parts is counted once.
            // The state is asked again, because the piece may have been lost or dropped between
            // its verdict and this write.
            if (done.final_write && state_of(piece) == piece_verified) count_piece(piece);
            continue;
        }
        // Writes to skipped files never fail, so a failed write always lost
        // wanted bytes: the piece is fetched again, never counted.
        lose_piece(piece);
    }
}

void PieceManageData::wait_for_writes() const { storage_thread_.wait_for_writes(&storage_); }

int PieceManageData::read_block(std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                                boost::shared_ptr<Core_Common::vector_buffer>& data, std::int32_t rank) {
    // Emptied first, so data is set only when bytes were read. A result of read_block_ok with
    // empty data means the worker checks the piece first and the answer follows later.
    data.reset();
    if (!valid_piece(piece) || length == 0 || std::uint64_t{offset} + length > piece_size(piece)) {
        return read_block_refused;
    }
    const std::uint8_t s = piece_states_[piece];
    if (!piece_state_is_have(s) || !(s & piece_fully_selected_bit)) return read_block_refused;
    if (piece_state_of(s) == piece_unchecked) {
        // Checked first; on the worker, the read waiting for its verdict.
        // Here only while checks are held here (not prepared, or a stop).
        if (check_upload_on_worker(piece, offset, length, rank)) return read_block_ok;
        // Taken before the check, because a failed check turns the piece to missing and would
        // lower the value.
        const bool was_complete = selection_permille() == 1000;
        verify_piece(piece, rank);
        if (state_of(piece) != piece_verified && was_complete) {
            // The cached copy may be what is bad: check the files alone.
            bool final_write_queued = false;
            // Flushed and then dropped, so that the second check reads the files and not the copy
            // in memory. The flush comes first because bytes that exist in the cache alone would
            // otherwise be lost.
            cache_.flush_piece(*this, piece, false, final_write_queued);
            cache_.drop_piece(*this, piece);
            // The failed check set the piece to missing. It is put back to unchecked so that the
            // second check starts from the same state as the first.
            set_state(piece, piece_unchecked);
            if (check_upload_on_worker(piece, offset, length, rank)) return read_block_ok;
            verify_piece(piece, rank);
        }
        if (state_of(piece) != piece_verified) {
            drop_bad_present_piece(piece);
            return read_block_bad_piece;
        }
    }
    if (!cache_.read(*this, piece, offset, length, rank, true, data)) {
        report_file_error();
        return read_block_failed;
    }
    return read_block_ok;
}

// Takes the piece's bytes off the files' totals again. Its state is already missing, set by
// apply_verdict, so only the totals and the task have to follow.
void PieceManageData::drop_bad_present_piece(std::int32_t piece) {
    const std::uint32_t size = piece_size(piece);
    log_info(L"downloaded_dec: piece = " + std::to_wstring(piece) + L"size = " + std::to_wstring(size));
    storage_.remove_downloaded(piece_offset(piece), size);
    if (callback_) callback_->on_piece_failed(piece);
}

// One span for each file the piece touches, in piece order. differing_steps adds up the lengths to
// find where each span begins, so the order matters. A piece reaching past the storage's length
// gives no spans, and the comparison is then left out.
std::vector<PieceManageData::reference_span_t> PieceManageData::reference_spans(std::int32_t piece) const {
    std::vector<reference_span_t> spans;
    const std::uint32_t size = piece_size(piece);
    const std::uint64_t start = piece_offset(piece);
    if (size == 0 || start + size > storage_.total_length()) return spans;
    for (const file_span_t& span : storage_.map_range(start, size)) {
        spans.push_back({storage_.file(span.file_index).full_path() + L".correct", span.offset, span.length});
    }
    return spans;
}

std::vector<std::wstring> PieceManageData::reference_copy_paths() const {
    std::vector<std::wstring> paths;
    for (std::size_t i = 0; i < storage_.file_count(); ++i) paths.push_back(storage_.file(i).full_path() + L".correct");
    return paths;
}

bool PieceManageData::any_reference_copy(const std::vector<std::wstring>& paths) {
    return std::any_of(paths.begin(), paths.end(),
                       [](const std::wstring& path) { return Core_Common::is_regular_file(Core_Common::to_path(path)); });
}

// Compares size bytes, which start at offset `at` of the piece, with the reference copies. False
// means no comparison took place: no spans, a copy missing or one that could not be read. True
// with an empty list means equal, and otherwise the list holds offsets counted from the piece's
// start.
bool PieceManageData::differing_steps(const std::vector<reference_span_t>& spans, std::uint32_t at, const char* data,
                                      std::uint32_t size, std::vector<std::uint32_t>& differing) {
    if (spans.empty()) return false;
    // Every copy is looked for before any memory is taken: there are none
    // outside a debugging session, and a piece's zeroed buffer cost as much
    // as copying the piece's blocks into the cache.
    std::vector<Core_Common::path_t> paths;
    paths.reserve(spans.size());
    for (const reference_span_t& span : spans) {
        paths.push_back(Core_Common::to_path(span.path));
        if (!Core_Common::is_regular_file(paths.back())) return false;
    }
    // Bytes the copies lack (padding, short copies) compare as zeros.
    std::vector<char> reference(size, '\0');
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const reference_span_t& span = spans[i];
        // The overlap of this span with the compared bytes, in piece offsets. With spans of 100
        // and 200 bytes, at = 50 and size = 100, the first span gives 50 to 100, read from 50
        // bytes into its part, and the second gives 100 to 150, read from its beginning into the
        // buffer at 50.
        const std::uint64_t from = std::max<std::uint64_t>(position, at);
        const std::uint64_t to = std::min<std::uint64_t>(position + span.length, std::uint64_t{at} + size);
        const Core_Common::path_t& path = paths[i];
        if (from < to) {
            try {
                Core_Common::file_t copy;
                copy.open(path, true, false);
                const std::uint64_t length = copy.get_length();
                const std::uint64_t offset = span.offset + (from - position);
                if (offset < length) {
                    const auto n = static_cast<std::uint32_t>(std::min(to - from, length - offset));
                    copy.read_at(offset, reference.data() + (from - at), n, false);
                }
            } catch (const boost::system::system_error&) {
                return false;
            }
        }
        position += span.length;
    }
    for (std::uint32_t from = 0; from < size; from += compare_step) {
        const std::uint32_t n = std::min(compare_step, size - from);
        if (!std::equal(data + from, data + from + n, reference.data() + from)) differing.push_back(at + from);
    }
    return true;
}

// Logs each differing step in whole kilobytes, rounded down. For a piece of 40000 bytes the step
// at 16384 reads 16k-32k, and the short one at 32768 reads 32k-39k.
void PieceManageData::log_reference_comparison(std::int32_t piece, const std::vector<std::uint32_t>& differing) {
    const std::uint32_t size = piece_size(piece);
    for (const std::uint32_t from : differing) {
        const std::uint32_t n = std::min(compare_step, size - from);
        log_error(L"Piece BinaryCompare Failed: " + std::to_wstring(piece) + L"(" + std::to_wstring(from / 1024) +
                  L"k-" + std::to_wstring((from + n) / 1024) + L"k)");
    }
    if (differing.empty()) log_info(L"Piece BinaryCompare Passed: " + std::to_wstring(piece));
}

void PieceManageData::compare_with_reference_copies(std::int32_t piece, const char* data) {
    std::vector<std::uint32_t> differing;
    if (differing_steps(reference_spans(piece), 0, data, piece_size(piece), differing)) {
        log_reference_comparison(piece, differing);
    }
}

// --- Logging and errors ------------------------------------------------------------

void PieceManageData::log_info(const std::wstring& text) const {
    if (StorageCallback* task = storage_.task()) task->event_log().debug_info(text);
}

void PieceManageData::log_error(const std::wstring& text) const {
    if (StorageCallback* task = storage_.task()) task->event_log().debug_error(text);
}

void PieceManageData::report_file_error() {
    // The fault the failed transfer noted, not a look through every file.
    disk_fault_t fault;
    std::size_t file = 0;
    // Without a noted fault there is nothing to tell, for instance when an earlier call has taken
    // it.
    if (!storage_.take_fault(fault, file)) return;
    if (fault.error.category() != disk_fault_category()) {
        report_disk_fault(fault);
        return;
    }
    // Cut or removed behind the task's back: what is gone from it is
    // fetched again. How much is left is looked at on the storage thread,
    // after the task's writes queued before; the pieces are dropped and the
    // fault told when its answer comes back.
    CFileEntry* entry = &storage_.file(file);
    Core_Common::message_sender* sender = &fault_sender_;
    queue_file_work(
        [this, sender, entry, file, fault] {
            std::wstring path;
            {
                // The storage thread renames files under this lock, so the path is copied while it
                // is held. The look at the disk comes after the lock is released.
                const auto guard = entry->hold();
                path = entry->disk_path();
            }
            const std::uint64_t kept = Core_Common::file_size_or_zero(Core_Common::to_path(path));
            // The piece table is changed in the posted message and not on the storage thread,
            // which measures the file and nothing more.
            sender->post(
                [this, file, kept, fault] {
                    drop_file_data(file, kept);
                    report_disk_fault(fault);
                },
                "PieceManageData::file_fault_measured");
        },
        nullptr);
}

// The same error is told once in a row, since one bad disk makes many transfers fail alike. A
// different error, or a call of apply_priorities, makes it reportable again.
void PieceManageData::report_disk_fault(const disk_fault_t& fault) {
    if (!fault.error || fault.error == file_error_) return;
    file_error_ = fault.error;
    if (callback_) callback_->on_file_error(fault);
}

// The length the file must have on disk to hold the pieces claimed for it, counted from its start.
// A file from 250 to 700 with pieces of 300, of which 1 is the last one held, needs 600 - 250 =
// 350 bytes. Gaps before that piece do not matter. Pieces in not_written are passed over, and the
// list must be sorted for the binary search.
std::uint64_t PieceManageData::present_extent(std::size_t file, const std::vector<std::int32_t>& not_written) const {
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (!file_pieces(file, first, end)) return 0;
    const CFileEntry& entry = storage_.file(file);
    for (std::int32_t piece = end - 1; piece >= first; --piece) {
        if (!piece_state_is_have(piece_states_[piece])) continue;
        if (std::binary_search(not_written.begin(), not_written.end(), piece)) continue;
        const std::uint64_t piece_end = piece_offset(piece) + piece_size(piece);
        return std::min(piece_end, entry.offset() + entry.size()) - entry.offset();
    }
    return 0;
}

namespace {

// The length of the file where the entry says it lies: 0 with its length
// when a regular file is there, ENOENT when none is, else the errno of a
// look that failed (an input/output error says nothing of whether the file
// is there).
int length_on_disk(const std::wstring& disk_path, std::uint64_t& size) {
    Core_Common::file_stamp_t stamp;
    // ENOTDIR means that part of the path is not a folder, so no file can be there, and it is
    // treated like a missing file. The size is left as it was when the look fails.
    if (!Core_Common::get_file_stamp(Core_Common::to_path(disk_path), stamp)) return errno == ENOTDIR ? ENOENT : errno;
    size = stamp.size;
    return 0;
}

int length_on_disk(const CFileEntry& entry, std::uint64_t& size) { return length_on_disk(entry.disk_path(), size); }

// The fault of a file found short (`there`) or missing; a folder that is
// gone is what the user removed, so it is named instead of the file.
disk_fault_t damaged_file_fault(const std::wstring& file_path, bool there, bool folder_gone,
                                const std::wstring& data_folder) {
    const Core_Common::path_t path = Core_Common::to_path(file_path);
    if (there) {
        return disk_fault_t{Core_Common::path_native_string(path), disk_fault_error(disk_fault_file_shortened),
                            disk_fault_file_shortened};
    }
    const Core_Common::path_t shown = folder_gone ? Core_Common::to_path(data_folder) : path;
    return disk_fault_t{Core_Common::path_native_string(shown), disk_fault_error(disk_fault_file_removed),
                        disk_fault_file_removed};
}

}  // namespace

// Finds the first file from index `first` on that is missing or shorter than its claimed pieces
// need. A file needing 350 bytes with 300 on disk is reported with kept = 300, a missing one with
// kept = 0. With a survey the answers come from it and the files are not looked at again. The
// outputs are set only when the result is true.
bool PieceManageData::find_damaged_file(std::size_t first, std::size_t end, disk_fault_t& fault, std::size_t& file,
                                        std::uint64_t& kept, const files_survey_t* survey) {
    end = std::min(end, storage_.file_count());
    if (first >= end) return false;
    // Pieces whose writes still wait in the queue count as held but cannot be on the disk yet, so
    // they must not make a file look too short.
    const std::vector<std::int32_t> not_written = storage_thread_.pieces_not_yet_written(&storage_);
    for (std::size_t i = first; i < end; ++i) {
        ++files_checked_;
        CFileEntry& entry = storage_.file(i);
        if (entry.is_skipped() || entry.size() == 0) continue;
        const std::uint64_t needed = present_extent(i, not_written);
        if (needed == 0) continue;
        std::uint64_t size = 0;
        bool there = false;
        if (survey) {
            const file_on_disk_t& found = survey->files[i];
            there = found.regular;
            size = found.stamp.size;
        } else {
            there = length_on_disk(entry, size) == 0;
        }
        int looked = 0;
        if (!survey && (!there || size < needed)) {
            // The storage thread finishes a file (renames it, then drops its
            // unfinished mark) under the entry's lock: looked at again under
            // it, the name and the file agree.
            const auto guard = entry.hold();
            looked = length_on_disk(entry, size);
            there = looked == 0;
        }
        if (there && size >= needed) continue;
        // A look the disk failed tells nothing of the file: the claims
        // stand, and opening the file meets the fault.
        if (!there && looked != ENOENT && looked != 0) continue;
        file = i;
        const std::wstring folder = storage_.data_folder();
        const bool folder_gone =
            !there && (survey ? !survey->data_folder_exists : !Core_Common::is_directory(Core_Common::to_path(folder)));
        fault = damaged_file_fault(entry.disk_path(), there, folder_gone, folder);
        kept = there ? size : 0;
        return true;
    }
    return false;
}

// First of three steps that keep the disk looks apart from the piece table: this one notes what
// each file must hold, measure_lengths looks at the disk, and apply_lengths compares. It may be
// called for one range of files after another with the same look, and files without claimed data
// are not entered.
void PieceManageData::ask_lengths(std::size_t first, std::size_t end, files_look_t& look) {
    end = std::min(end, storage_.file_count());
    if (first >= end) return;
    if (look.data_folder.empty()) look.data_folder = storage_.data_folder();
    const std::vector<std::int32_t> not_written = storage_thread_.pieces_not_yet_written(&storage_);
    for (std::size_t i = first; i < end; ++i) {
        ++files_checked_;
        const CFileEntry& entry = storage_.file(i);
        if (entry.is_skipped() || entry.size() == 0) continue;
        const std::uint64_t needed = present_extent(i, not_written);
        if (needed != 0) look.files.push_back(file_length_t{i, needed, {}, false, 0, 0});
    }
}

// Touches the disk and the noted entries but no piece states. The path is read under the entry's
// lock and kept, so a later fault names the file that was really looked at. The folder is checked
// only when a file was missing, since it serves to name the fault.
void PieceManageData::measure_lengths(files_look_t& look) {
    bool any_gone = false;
    for (file_length_t& found : look.files) {
        CFileEntry& entry = storage_.file(found.file);
        {
            const auto guard = entry.hold();
            found.path = entry.disk_path();
        }
        found.error = length_on_disk(found.path, found.size);
        found.there = found.error == 0;
        any_gone = any_gone || found.error == ENOENT;
    }
    look.folder_gone = any_gone && !Core_Common::is_directory(Core_Common::to_path(look.data_folder));
}

// Last of the three steps: drops the pieces that the measured files cannot hold. The result is
// true as well when a look itself failed, although nothing is dropped in that case.
bool PieceManageData::apply_lengths(const files_look_t& look, disk_fault_t& first_fault) {
    bool found_any = false;
    const std::vector<std::int32_t> not_written = storage_thread_.pieces_not_yet_written(&storage_);
    for (const file_length_t& found : look.files) {
        // The smaller of then and now. Pieces lost since the question no longer count, and pieces
        // written since the look must not be held against its older length: with 350 asked for,
        // 350 measured and 600 needed by now, the file passes. Asking afresh for each file also
        // takes in what earlier rounds of this loop dropped.
        const std::uint64_t needed = std::min(found.needed, present_extent(found.file, not_written));
        if (needed == 0 || (found.there && found.size >= needed)) continue;
        if (!found.there && found.error != ENOENT) {
            // The disk failed the look: the file may be whole, its data is
            // kept and the fault is the disk's.
            add_disk_fault(first_fault, make_disk_fault(Core_Common::path_native_string(
                                                            Core_Common::to_path(found.path)),
                                                        Core_Common::system_error_code(found.error)));
            found_any = true;
            continue;
        }
        add_disk_fault(first_fault, damaged_file_fault(found.path, found.there, look.folder_gone, look.data_folder));
        drop_file_data(found.file, found.there ? found.size : 0);
        found_any = true;
    }
    return found_any;
}

bool PieceManageData::drop_unfitting_claims(const files_survey_t* survey) {
    bool dropped = false;
    disk_fault_t fault;
    std::size_t file = 0;
    std::uint64_t kept = 0;
    // Dropping only shortens what later files must hold: one pass finds
    // every damaged file.
    for (std::size_t from = 0; find_damaged_file(from, storage_.file_count(), fault, file, kept, survey);
         from = file + 1) {
        drop_file_data(file, kept);
        dropped = true;
    }
    // Second pass, for files whose length fits. A file whose pieces all count as held, but which
    // is still marked unfinished and lies on the disk under its unfinished name, contradicts its
    // claims. The look at the disk comes last, after the tests that need none.
    for (std::size_t i = 0; i < storage_.file_count(); ++i) {
        const CFileEntry& entry = storage_.file(i);
        if (entry.is_skipped() || entry.size() == 0 || !entry.is_unfinished()) continue;
        if (present_extent(i) < entry.size()) continue;
        std::int32_t first = 0;
        std::int32_t end = 0;
        if (!file_pieces(i, first, end)) continue;
        const bool all_present = std::all_of(piece_states_.begin() + first, piece_states_.begin() + end,
                                             [](std::uint8_t state) { return piece_state_is_have(state); });
        if (!all_present) continue;
        if (survey ? !survey->files[i].unfinished_regular
                   : !Core_Common::is_regular_file(Core_Common::to_path(entry.unfinished_path()))) {
            continue;
        }
        // Nothing of such a file is kept, although its length may be right, so all its pieces are
        // fetched again.
        drop_file_data(i, 0);
        dropped = true;
    }
    return dropped;
}

// Makes every held piece missing that reaches past the first `kept` bytes of the file. For a file
// at offset 250 with 100 bytes kept, the data ends at 350: with pieces of 300, piece 0 ends at 300
// and stays, while piece 1 ends at 600 and goes.
void PieceManageData::drop_file_data(std::size_t file, std::uint64_t kept) {
    std::int32_t first = 0;
    std::int32_t end = 0;
    if (!file_pieces(file, first, end)) return;
    const std::uint64_t gone_from = storage_.file(file).offset() + kept;
    for (std::int32_t piece = first; piece < end; ++piece) {
        if (piece_offset(piece) + piece_size(piece) <= gone_from) continue;
        if (!piece_state_is_have(piece_states_[piece])) continue;
        // The cached copy and the slice record go along with the state, so the piece starts again
        // from nothing.
        if (piece_states_[piece] & piece_cached_bit) cache_.drop_piece(*this, piece);
        delete_slice_record(piece);
        set_state(piece, piece_missing);
    }
    // Done for all files, because a dropped piece on a border also held bytes of a neighbouring
    // file.
    recompute_present_bytes();
}

}  // namespace Core_BitTorrent
