/*
 * Holds whole pieces in memory between the tasks and the disk: received blocks are copied into an
 * entry or, when none can be had, queued for the storage thread, and reads and hash checks use
 * entries where they can. entry_for finds or makes an entry, update_limit makes room by flushing
 * and dropping others, and drop removes one. The owner records which slices are in the cache and
 * which are in the files, so its marks must change along with the entries. Helpers such as
 * entry_for and drop take no lock and rely on the caller's, which is recursive because locked
 * operations call one another.
 */
#include "core/bittorrent/pieces/piece_cache.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/pieces/piece_cache_owner.h"
#include "core/common/crash_reporter.h"
#include "core/common/digest.h"

#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>

namespace Core_BitTorrent {

namespace {

constexpr std::uint64_t mib = 1048576;
// Each metered request adds this fixed amount whatever its real length, so the meters follow the
// number of operations rather than the bytes moved.
constexpr std::int32_t meter_unit = 16384;

std::atomic<PieceCache*> g_instance{nullptr};

// Widened before the multiplication: 4096 MiB is 4294967296 bytes, one more than 32 bits can hold.
// Zero and negative settings both give 0.
std::uint64_t mib_bytes(std::int32_t value) { return value > 0 ? std::uint64_t(value) * mib : 0; }

// a + b - c, at least 0.
std::uint64_t sum_less(std::uint64_t a, std::uint64_t b, std::uint64_t c) { return a + b > c ? a + b - c : 0; }

// The system's memory figures, read again once they are 100 ms old: the
// budget runs for every new cache entry, hundreds of times a second at full
// speed, and each read costs two files of the system's.
class recent_memory_status_t {
public:
    Core_Common::memory_status_t operator()() {
        const auto now = std::chrono::steady_clock::now();
        // read_ forces the first reading, when read_at_ holds no real time yet. There is no lock
        // of its own here; update_limit calls it with the cache's lock held.
        if (!read_ || now - read_at_ >= std::chrono::milliseconds(100)) {
            status_ = Core_Common::get_memory_status();
            read_at_ = now;
            read_ = true;
        }
        return status_;
    }

private:
    Core_Common::memory_status_t status_;
    std::chrono::steady_clock::time_point read_at_;
    bool read_ = false;
};

}  // namespace

PieceCache::PieceCache(StorageThread& storage_thread)
    : direct_(storage_thread), memory_source_(recent_memory_status_t()) {
    // The cache constructed last is the one instance() returns.
    g_instance.store(this);
}

PieceCache::~PieceCache() {
    PieceCache* self = this;
    // Cleared only while it still points to this cache, so destroying an older one does not
    // unregister a newer one.
    g_instance.compare_exchange_strong(self, nullptr);
}

PieceCache* PieceCache::instance() { return g_instance.load(); }

void PieceCache::set_memory_source(memory_source_t source) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // An empty source brings back the system's figures, through a new reader that starts without a
    // remembered reading.
    memory_source_ = source ? std::move(source) : memory_source_t(recent_memory_status_t());
}

// A minimum of 0 turns the cache off as a whole: blocks then go straight to the storage thread and
// reads pass the entries by.
bool PieceCache::cache_on() const { return global_options().disk.cache_min_mib != 0; }

std::uint64_t PieceCache::cached_bytes() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return cached_bytes_;
}

std::uint64_t PieceCache::limit() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return limit_;
}

std::size_t PieceCache::entry_count() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return entries_.size();
}

bool PieceCache::has_entry(const PieceCacheOwner& owner, std::int32_t piece) const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const piece_cache_entry_t& e) { return e.owner == &owner && e.piece == piece; });
}

// The pointer must not be kept across update_limit or drop, nor across an entry_for that may
// create an entry, because they reorder, erase or add entries.
piece_cache_entry_t* PieceCache::find(const PieceCacheOwner& owner, std::int32_t piece) {
    for (piece_cache_entry_t& e : entries_) {
        if (e.owner == &owner && e.piece == piece) return &e;
    }
    return nullptr;
}

void PieceCache::publish_figures() {
    // The crash figures are 32 bits wide; a larger total is shown as the maximum instead of
    // wrapping to a small number.
    const auto clamp = [](std::uint64_t v) {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
    };
    Core_Common::set_piece_cache_crash_figures(clamp(cached_bytes_), clamp(PieceCacheBuffer::total_bytes()));
}

// Returns the piece's entry, making one when allowed. A rank of -1 means look up only; any other
// rank is used to compete for room with the entries already there. Null means the caller has to
// work without the cache.
piece_cache_entry_t* PieceCache::entry_for(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank) {
    if (owner.piece_cached(piece)) {
        if (piece_cache_entry_t* e = find(owner, piece)) {
            // Each use restarts the idle time, which keeps the entry away from the eviction end of
            // the list.
            e->last_use.reset();
            return e;
        }
        // The owner's flag was set but no entry exists, so the flag is put right before going on
        // as for an uncached piece.
        owner.set_piece_cached(piece, false);
    }
    if (rank == -1) return nullptr;
    const std::uint32_t size = owner.piece_size(piece);
    if (size == 0) return nullptr;
    std::unique_ptr<PieceCacheBuffer> buffer;
    // This may flush and drop entries of any owner, and may hand back one of their blocks, already
    // of the needed size, in place of a new allocation.
    if (!update_limit(size, rank, buffer)) return nullptr;
    if (buffer) {
        // The block last held another piece, whose bytes must not show through as this one's.
        buffer->clear();
    } else {
        buffer = std::make_unique<PieceCacheBuffer>(size);
    }
    // Checked before anything is registered, so a failed allocation leaves the list, the total and
    // the owner's flag as they were.
    if (!buffer->allocated()) return nullptr;
    piece_cache_entry_t& e = entries_.emplace_back();
    e.owner = &owner;
    e.piece = piece;
    e.buffer = std::move(buffer);
    e.rank = rank;
    e.last_use.reset();
    // The total, the owner's flag and the entry belong together; drop takes the size off again,
    // and update_limit measures the budget by this total.
    cached_bytes_ += size;
    owner.set_piece_cached(piece, true);
    publish_figures();
    return &e;
}

// Writes nothing to disk: a caller that still needs the bytes there must flush first, as
// update_limit does. With `keep` the block passes to the caller instead of going with the entry.
void PieceCache::drop(PieceCacheOwner& owner, std::int32_t piece, std::unique_ptr<PieceCacheBuffer>* keep) {
    if (!owner.valid_piece(piece)) return;
    owner.forget_cached_copy(piece);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const piece_cache_entry_t& e) {
        return e.owner == &owner && e.piece == piece;
    });
    if (it == entries_.end()) return;
    // A kept block is cleared for its next piece at once.
    it->hashing.settle();
    // Read before the next line may move the buffer out of the entry.
    cached_bytes_ -= it->buffer->piece_size();
    if (keep) *keep = std::move(it->buffer);
    entries_.erase(it);
    publish_figures();
}

void PieceCache::drop_piece(PieceCacheOwner& owner, std::int32_t piece) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    drop(owner, piece, nullptr);
}

// Tries the cache first and falls through to a queued write whenever the cache is off, gives no
// entry or has no writable memory. The slice is marked only after its bytes have been copied or
// queued.
bool PieceCache::store_block(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, const char* data,
                             std::uint32_t length, std::int32_t rank) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    meters_.write_requests.add(meter_unit);
    if (cache_on()) {
        if (piece_cache_entry_t* e = entry_for(owner, piece, rank)) {
            // A shared block moves to memory of its own: the worker hashing
            // ahead must be done with the old one.
            if (e->buffer->shared()) e->hashing.settle();
            if (char* bytes = e->buffer->writable_range(offset, length)) {
                // writable_range returns the start of the whole block, not of the range, hence the
                // offset here.
                std::memcpy(bytes + offset, data, length);
                e->hashing.stored(bytes, offset, length);
                owner.mark_slice_stored(piece, offset, length, slice_store_cache);
                return true;
            }
        }
    }
    meters_.disk_writes.add(meter_unit);
    // A copy of its own goes to the storage thread; the slice counts as
    // written from now on (reads see the queued bytes, a piece complete
    // meanwhile is verified once they are on disk, and a failed write
    // loses the piece).
    if (!write_range(owner, piece, offset, direct_.copy_block(data, length), false)) {
        // The write to the files is queued even in this case; the failure is that of the
        // piece-part copy, and the slice stays unmarked.
        return false;
    }
    owner.mark_slice_stored(piece, offset, length, slice_store_files);
    return true;
}

// The result speaks only for the piece-part copy. The file write is merely queued here, so its
// outcome cannot be known yet.
bool PieceCache::write_range(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset,
                             const Core_Common::shared_bytes& bytes, bool last_range) {
    const bool kept = owner.keep_piece_part_copy(piece, offset, bytes);
    direct_.queue_write(owner, piece, offset, bytes, last_range);
    return kept;
}

bool PieceCache::read_range(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                            char* out) {
    Core_Common::vector_buffer whole;
    // The piece-part copy is used only when it reaches the end of the range; the 64-bit sum keeps
    // a large offset from wrapping past this test.
    if (owner.read_piece_part(piece, whole) && std::uint64_t{offset} + length <= whole.size()) {
        std::memcpy(out, whole.data() + offset, length);
        return true;
    }
    return owner.read_through_writes(piece, offset, length, out);
}

// Gives an entry whose block holds all stored data of the piece. Null with failed false means
// there is no entry and the caller may read another way; null with failed true means loading went
// wrong and the entry was dropped.
piece_cache_entry_t* PieceCache::loaded_entry(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank,
                                              bool& failed) {
    failed = false;
    piece_cache_entry_t* e = nullptr;
    bool had_entry = false;
    if (cache_on()) {
        // Noted before entry_for can create an entry, since afterwards a new, still blank block
        // could not be told from one already filled.
        had_entry = owner.piece_cached(piece) && find(owner, piece);
        if (global_options().disk.read_cache) e = entry_for(owner, piece, rank);
        // With the read cache off, an entry made by a write is still used, but none is created for
        // a read.
        if (!e) e = entry_for(owner, piece, -1);
    }
    if (!e) return nullptr;
    std::vector<slice_range_t> load;
    const bool sliced = owner.stored_ranges(piece, slice_store_files, load);
    // Without slice records the whole piece is loaded into a new entry, while an entry that was
    // there before is taken as filled.
    if (!sliced && !had_entry) {
        load.push_back({0, owner.piece_size(piece)});
    }
    if (load.empty()) return e;
    meters_.disk_reads.add(meter_unit);
    // The worker hashing ahead must be done with the block before its bytes are changed below.
    e->hashing.settle();
    char* buffer = e->buffer->writable_data();
    for (const slice_range_t& r : load) {
        if (!buffer || !read_range(owner, piece, r.offset, r.length, buffer + r.offset)) {
            // A partly loaded block must not serve later reads as if it were complete, so the
            // entry goes at the first failed range.
            drop(owner, piece, nullptr);
            failed = true;
            return nullptr;
        }
    }
    // Every stored slice is now in the block, so the next call finds no ranges left in the files
    // and reads nothing.
    if (sliced) owner.mark_stored_slices(piece, slice_store_cache);
    return e;
}

// Answers at once when the entry has everything. True with `data` still empty means that the load
// was only queued and the bytes are not here yet.
bool PieceCache::read_later(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                            std::int32_t rank, boost::shared_ptr<Core_Common::vector_buffer>& data) {
    if (cache_on()) {
        if (piece_cache_entry_t* e = entry_for(owner, piece, -1)) {
            std::vector<slice_range_t> unloaded;
            owner.stored_ranges(piece, slice_store_files, unloaded);
            // An entry with slices still in the files is not filled here; the request goes on to
            // the direct read below.
            if (unloaded.empty()) {
                const char* buffer = e->buffer->data();
                if (!buffer) return false;
                data = boost::make_shared<Core_Common::vector_buffer>(buffer + offset, buffer + offset + length);
                return true;
            }
        } else if (global_options().disk.read_cache) {
            load_later(owner, piece, rank);
            return true;
        }
    }
    meters_.disk_reads.add(meter_unit);
    return direct_.read(owner, piece, offset, length, rank, true, data);
}

void PieceCache::load_later(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank) {
    meters_.disk_reads.add(meter_unit);
    // The task's reads are cancelled before its piece manager goes, so the
    // owner outlives the request.
    direct_.queue_read(owner, piece, 0, owner.piece_size(piece),
                       [this, &owner, piece, rank](const boost::shared_ptr<Core_Common::vector_buffer>& bytes) {
                           keep_loaded(owner, piece, rank, bytes);
                       });
}

// Runs when a queued load is done. Options, the piece and its entry may have changed since the
// request, so everything is tested again under the lock, and bytes that no longer fit are dropped
// without an error.
void PieceCache::keep_loaded(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank,
                             const boost::shared_ptr<Core_Common::vector_buffer>& bytes) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!bytes || !cache_on() || !global_options().disk.read_cache || !owner.valid_piece(piece) ||
        bytes->size() != owner.piece_size(piece)) {
        return;
    }
    // Only a piece still held whole on disk, and not cached meanwhile.
    if (!owner.present_without_slices(piece) || entry_for(owner, piece, -1)) {
        return;
    }
    piece_cache_entry_t* e = entry_for(owner, piece, rank);
    // No room for the piece is not a failure; the bytes are just not cached.
    if (!e) return;
    char* buffer = e->buffer->writable_data();
    if (!buffer) {
        // The entry was made just above and has no data, so leaving it would present a blank block
        // as the piece.
        drop(owner, piece, nullptr);
        return;
    }
    std::memcpy(buffer, bytes->data(), bytes->size());
}

bool PieceCache::read(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                      std::int32_t rank, bool queued_allowed, boost::shared_ptr<Core_Common::vector_buffer>& data) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    data.reset();
    // The sum is taken in 64 bits: offset 4294967295 with length 2 would wrap to 1 in 32 bits and
    // pass.
    if (!owner.valid_piece(piece) || std::uint64_t{offset} + length > owner.piece_size(piece)) return false;
    meters_.read_requests.add(meter_unit);
    if (queued_allowed) return read_later(owner, piece, offset, length, rank, data);
    bool failed = false;
    if (piece_cache_entry_t* e = loaded_entry(owner, piece, rank, failed)) {
        const char* buffer = e->buffer->data();
        // The caller gets a copy, because the entry may be evicted as soon as the lock is
        // released.
        data = boost::make_shared<Core_Common::vector_buffer>(buffer + offset, buffer + offset + length);
        return true;
    }
    // A failed load ends the read here; only a piece without an entry goes on to the piece-part
    // copy and the direct read.
    if (failed) return false;

    meters_.disk_reads.add(meter_unit);
    Core_Common::vector_buffer whole;
    if (owner.read_piece_part(piece, whole) && std::uint64_t{offset} + length <= whole.size()) {
        data = boost::make_shared<Core_Common::vector_buffer>(whole.data() + offset, whole.data() + offset + length);
        return true;
    }
    return direct_.read(owner, piece, offset, length, rank, queued_allowed, data);
}

// The visitor runs with the lock held and may use the pointer only during the call, since the
// entry can be evicted afterwards. Pieces that get no entry are left to the base class.
bool PieceCache::visit_piece(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank,
                             const piece_visitor_t& use) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!owner.valid_piece(piece)) return false;
    bool failed = false;
    piece_cache_entry_t* e = loaded_entry(owner, piece, rank, failed);
    if (!e && !failed) return PieceCacheHandler::visit_piece(owner, piece, rank, use);
    meters_.read_requests.add(meter_unit);
    if (failed) return false;
    use(e->buffer->data(), owner.piece_size(piece));
    return true;
}

bool PieceCache::hash_piece(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank, std::uint8_t digest[20],
                            const piece_visitor_t& inspect) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return visit_piece(owner, piece, rank, [&](const char* data, std::uint32_t size) {
        if (inspect) inspect(data, size);
        // Bytes shown from an entry's own block were mostly hashed ahead. A
        // digest computed ahead that misses is computed again from the bytes
        // themselves, so hashing ahead can never fail a good piece.
        piece_cache_entry_t* e = find(owner, piece);
        // The entry is looked up inside the visitor because visit_piece may have just created it.
        // Comparing pointers shows whether these bytes are the entry's own; only then does its
        // hashing progress belong to them.
        if (e && e->buffer->data() == data && e->hashing.finish(data, size, digest) &&
            owner.is_piece_hash(piece, digest)) {
            return;
        }
        Core_Common::sha1_digest(data, size, digest, false);
    });
}

// Hands out the block together with its hashing progress, so that the piece can be hashed without
// holding the lock. It works only for a piece with slice records and nothing left in the files;
// otherwise the caller must use another way.
bool PieceCache::share_piece(PieceCacheOwner& owner, std::int32_t piece, Core_Common::shared_bytes& bytes,
                             std::shared_ptr<piece_hash_progress_t>& ahead) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!cache_on() || !owner.valid_piece(piece) || !owner.piece_cached(piece)) return false;
    std::vector<slice_range_t> in_files;
    if (!owner.stored_ranges(piece, slice_store_files, in_files) || !in_files.empty()) return false;
    piece_cache_entry_t* e = entry_for(owner, piece, -1);
    if (!e) return false;
    meters_.read_requests.add(meter_unit);
    bytes = e->buffer->share(0, owner.piece_size(piece));
    // A block that could not be shared whole shows up as a wrong size; the entry keeps its hashing
    // progress in that case.
    if (bytes.size() != owner.piece_size(piece)) return false;
    // Blocks stored into the entry afterwards (the piece fetched again) go
    // to a block of their own, and are hashed ahead anew.
    ahead = std::make_shared<piece_hash_progress_t>(std::move(e->hashing));
    return true;
}

// Unlike share_piece this accepts an entry with gaps: in_files names the ranges whose bytes are
// not in the shared block and which the caller has to get from the files.
bool PieceCache::share_piece_parts(PieceCacheOwner& owner, std::int32_t piece, Core_Common::shared_bytes& bytes,
                                   std::vector<slice_range_t>& in_files) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    in_files.clear();
    if (!cache_on() || !owner.valid_piece(piece) || !owner.piece_cached(piece)) return false;
    piece_cache_entry_t* e = entry_for(owner, piece, -1);
    if (!e) return false;
    owner.stored_ranges(piece, slice_store_files, in_files);
    meters_.read_requests.add(meter_unit);
    bytes = e->buffer->share(0, owner.piece_size(piece));
    return bytes.size() == owner.piece_size(piece);
}

// Queues the slices that are only in the cache and then marks them as being in the files; the
// entry itself stays. A piece with nothing cached counts as success.
bool PieceCache::flush_piece(PieceCacheOwner& owner, std::int32_t piece, bool final_flush, bool& final_write_queued) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Set before the early returns, so the caller never sees a value left from another call.
    final_write_queued = false;
    if (!owner.valid_piece(piece) || !owner.piece_cached(piece)) return true;
    piece_cache_entry_t* e = find(owner, piece);
    if (!e) {
        owner.set_piece_cached(piece, false);
        return true;
    }
    std::vector<slice_range_t> dirty;
    owner.stored_ranges(piece, slice_store_cache, dirty);
    bool all_written = true;
    if (!dirty.empty()) {
        meters_.disk_writes.add(meter_unit);
        for (std::size_t i = 0; i < dirty.size(); ++i) {
            // Only the last range of a final flush carries the mark. With three ranges that is the
            // one at index 2, and in an ordinary flush none has it.
            const bool last = final_flush && i + 1 == dirty.size();
            if (!write_range(owner, piece, dirty[i].offset, e->buffer->share(dirty[i].offset, dirty[i].length),
                             last)) {
                // The loop goes on after a failure so that the remaining ranges are still queued.
                all_written = false;
            }
        }
        // Queued writes always reach the storage thread; the last one
        // counts the piece once it is done.
        final_write_queued = final_flush;
    }
    if (final_flush && e->last_use.elapsed_seconds() < idle_short_seconds) {
        // A finished piece is needed less: idle at the next budget run. Idle
        // means more than 20 whole seconds, so it goes back one more: a run
        // within the same second (a fast download fills the budget in less)
        // must already see it idle, or it would hold its room against the
        // pieces still arriving and send their blocks straight to the files.
        e->last_use.add_seconds(-(idle_short_seconds + 1));
    }
    // On this return the slices keep their cache mark. For a partly selected piece a failed
    // piece-part copy is passed over and the slices are marked as written.
    if (!all_written && !owner.partly_selected(piece)) return false;
    owner.mark_stored_slices(piece, slice_store_files);
    return true;
}

// Works out the current budget, then evicts from the least useful end until `needed` more bytes
// fit. Returns whether the new piece may be cached; `reusable` receives an evicted block of
// exactly that size if there was one.
bool PieceCache::update_limit(std::uint32_t needed, std::int32_t rank, std::unique_ptr<PieceCacheBuffer>& reusable) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const bt_disk_options_t& disk = global_options().disk;
    const std::uint64_t max_bytes = mib_bytes(disk.cache_max_mib);
    const std::uint64_t min_bytes = mib_bytes(disk.cache_min_mib);
    const Core_Common::memory_status_t memory = memory_source_();
    std::uint64_t limit = max_bytes;
    const std::uint64_t reserve = mib_bytes(disk.memory_reserve_mib);
    // The budget shrinks by what the system lacks: with 200 MiB cached, 50 MiB available and a
    // reserve of 100 MiB, it becomes 150 MiB.
    if (memory.available_physical < reserve) limit = sum_less(cached_bytes_, memory.available_physical, reserve);
    if (limit <= min_bytes) limit = min_bytes;
    // Applied after the minimum, so the maximum wins if the two settings cross.
    if (limit >= max_bytes) limit = max_bytes;
    if (memory.available_virtual < address_space_reserve) {
        // Comes after both bounds on purpose of order: a shortage of address space may push the
        // budget below the minimum, down to 0.
        limit = sum_less(cached_bytes_, memory.available_virtual, address_space_reserve);
    }
    limit_ = limit;

    for (piece_cache_entry_t& e : entries_) {
        const std::int64_t idle = e.last_use.elapsed_seconds();
        // Both flags are fixed before sorting; reading the clock inside the comparison could
        // change an entry's class halfway and break the ordering.
        e.idle_20 = idle > idle_short_seconds;
        e.idle_120 = idle > idle_long_seconds;
    }
    // Recently used entries come first, then those past the short idle time, then those past the
    // long one, with higher ranks ahead inside each class. Eviction starts at the back, so the
    // longest idle and slowest go first.
    std::stable_sort(entries_.begin(), entries_.end(), [](const piece_cache_entry_t& a, const piece_cache_entry_t& b) {
        if (a.idle_20 != b.idle_20) return !a.idle_20;
        if (a.idle_120 != b.idle_120) return !a.idle_120;
        return a.rank > b.rank;
    });

    bool handed = false;
    // Going backwards keeps the remaining indexes valid, as each drop erases the entry at i and
    // only later ones shift.
    for (std::size_t i = entries_.size(); i-- > 0;) {
        piece_cache_entry_t& e = entries_[i];
        // A buffer in hand is outside the total until it is used again, so
        // the room needed is the same either way.
        if (cached_bytes_ + needed <= limit) {
            // There is room already, so eviction goes on only to clear entries past the long idle
            // time, and only while the option is on and the total is not below the minimum.
            if (!(disk.evict_idle & 0xff) || cached_bytes_ < min_bytes || !e.idle_120) break;
        } else if (!e.idle_20 && e.rank > rank) {
            // A faster source's recent piece stays; the slower one goes to
            // the files.
            if (!handed) return false;
            // A block in hand is enough to go ahead: its size has left the total, so using it
            // again brings the total back to no more than before.
            break;
        }
        // Owner and piece are taken out now because drop erases the entry that e refers to.
        PieceCacheOwner& owner = *e.owner;
        const std::int32_t piece = e.piece;
        bool final_write_queued = false;
        // Must come before the drop, which discards the block; slices not yet written are queued
        // here.
        flush_piece(owner, piece, false, final_write_queued);
        // Only the first block of the exact size is kept. With needed at 0 the call just trims the
        // cache and hands nothing back.
        const bool keep = !handed && needed != 0 && e.buffer->piece_size() == needed;
        drop(owner, piece, keep ? &reusable : nullptr);
        handed = handed || keep;
    }
    // An empty list also ends here: a piece larger than the whole budget is refused although
    // nothing is cached.
    return handed || cached_bytes_ + needed <= limit;
}

bool update_piece_cache_limit(std::uint32_t needed, std::int32_t rank, std::unique_ptr<PieceCacheBuffer>& reusable) {
    PieceCache* cache = PieceCache::instance();
    // Without a registered cache the answer is false and `reusable` is left alone.
    return cache && cache->update_limit(needed, rank, reusable);
}

}  // namespace Core_BitTorrent
