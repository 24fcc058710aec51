#pragma once
// The piece cache shared by every task of the process. Each piece being
// downloaded gets a memory block of its size; received blocks are copied in
// and the piece goes to the files in contiguous ranges (queued on the
// storage thread) when it is verified, when its entry is evicted, or when
// its task stops. Uploads read through the same entries; with read caching
// the first read of a piece loads the whole piece.
//
// A global budget bounds the cache: the disk options' maximum, shrunk when
// the system runs short of free memory or address space, never below the
// minimum (a minimum of 0 switches the cache off). Making room evicts from
// the end of an order that puts entries idle for more than 20 and then 120
// seconds last and, among equals, the lowest rank (the requesting source's
// rate) last; a recent entry of a faster source is never evicted for a
// slower one: that block goes straight to the files instead.
//
// One recursive lock guards the entries; the storage thread never sees
// them: a flush shares the entry's block with its queued writes, which keep
// it alive and unchanged until they are done (the block is copied only when
// the entry changes it meanwhile). Reads that go to the files see the
// bytes of the task's queued writes over the files' own.
//
// The GUI thread never touches the disk for a received block or an upload:
// a block with no room in the cache is copied into a write queued on the
// storage thread, and a read for uploading the cache cannot answer from
// memory is queued there too (with read caching, as a load of the whole
// piece, kept as an entry when it comes back). The checks of whole pieces
// (visit_piece, hash_piece) read at once only what the piece manager does
// not hand to its check worker: a piece the piece-part file keeps, and the
// pieces left to check while a task stops.
#include "core/bittorrent/pieces/piece_cache_buffer.h"
#include "core/bittorrent/pieces/piece_cache_direct.h"
#include "core/bittorrent/pieces/piece_cache_handler.h"
#include "core/bittorrent/pieces/piece_hash_ahead.h"
#include "core/common/speed_meter.h"
#include "core/common/system_info.h"
#include "core/common/timestamp.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace Core_BitTorrent {

struct piece_cache_entry_t {
    PieceCacheOwner* owner = nullptr;
    std::int32_t piece = 0;
    std::unique_ptr<PieceCacheBuffer> buffer;
    // The digest of what was copied into the block, computed ahead.
    piece_hash_progress_t hashing;
    std::int32_t rank = 0;
    Core_Common::timestamp_manual last_use;  // restarted on every use
    bool idle_120 = false;                   // set by the last budget run
    bool idle_20 = false;
};

// The cache's meters; each counted event adds 16384.
struct piece_cache_meters_t {
    Core_Common::SpeedMeter<16> read_requests;
    Core_Common::SpeedMeter<16> disk_reads;
    Core_Common::SpeedMeter<16> write_requests;
    Core_Common::SpeedMeter<16> disk_writes;
};

class PieceCache : public PieceCacheHandler {
public:
    // The rank of a budget run after the settings changed.
    static constexpr std::int32_t settings_rank = 2147483647;
    static constexpr std::int64_t idle_short_seconds = 20;
    static constexpr std::int64_t idle_long_seconds = 120;
    // Address space the process keeps free for everything else.
    static constexpr std::uint64_t address_space_reserve = 536870912;

    using memory_source_t = std::function<Core_Common::memory_status_t()>;

    // Becomes the process's cache (update_piece_cache_limit runs on it).
    // Reads that find no entry go to the files through the storage thread.
    explicit PieceCache(StorageThread& storage_thread);
    // Every entry must be gone (their tasks stopped).
    ~PieceCache() override;
    PieceCache(const PieceCache&) = delete;
    PieceCache& operator=(const PieceCache&) = delete;

    static PieceCache* instance();

    // --- PieceCacheHandler ---------------------------------------------------

    bool store_block(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, const char* data,
                     std::uint32_t length, std::int32_t rank) override;
    bool read(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
              std::int32_t rank, bool queued_allowed, boost::shared_ptr<Core_Common::vector_buffer>& data) override;
    bool visit_piece(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank,
                     const piece_visitor_t& use) override;
    bool hash_piece(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank, std::uint8_t digest[20],
                    const piece_visitor_t& inspect) override;
    // An entry that holds every byte of the piece (none lies in the files
    // alone) shares its block; its use restarts.
    bool share_piece(PieceCacheOwner& owner, std::int32_t piece, Core_Common::shared_bytes& bytes,
                     std::shared_ptr<piece_hash_progress_t>& ahead) override;
    bool share_piece_parts(PieceCacheOwner& owner, std::int32_t piece, Core_Common::shared_bytes& bytes,
                           std::vector<slice_range_t>& in_files) override;
    bool flush_piece(PieceCacheOwner& owner, std::int32_t piece, bool final_flush, bool& final_write_queued) override;
    void drop_piece(PieceCacheOwner& owner, std::int32_t piece) override;

    // --- The budget ------------------------------------------------------------

    // Makes room for needed bytes asked by a source of that rank; true when
    // they fit afterwards or a buffer of exactly that size was freed and
    // handed over in `reusable` (an entry evicted for it). Size 0 and
    // settings_rank re-apply changed disk options.
    bool update_limit(std::uint32_t needed, std::int32_t rank, std::unique_ptr<PieceCacheBuffer>& reusable);
    // The limit the last budget run computed.
    std::uint64_t limit() const;

    // --- Figures -------------------------------------------------------------

    std::uint64_t cached_bytes() const;
    std::size_t entry_count() const;
    bool has_entry(const PieceCacheOwner& owner, std::int32_t piece) const;
    // In the order of the last budget run; read under lock().
    const std::vector<piece_cache_entry_t>& entries() const { return entries_; }
    // Read and written by the statistics; guarded by the cache's lock.
    piece_cache_meters_t& meters() { return meters_; }
    std::recursive_mutex& lock() const { return lock_; }

    // Where free physical memory and address space are read (the system's
    // figures, at most 100 ms old, unless a test replaces them).
    void set_memory_source(memory_source_t source);

private:
    bool cache_on() const;
    piece_cache_entry_t* find(const PieceCacheOwner& owner, std::int32_t piece);
    // The piece's entry, found (restarted) or, with a rank other than -1,
    // created within the budget; null when there is none.
    piece_cache_entry_t* entry_for(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank);
    // Removes the entry; its buffer is handed over in keep (when given) or
    // freed.
    void drop(PieceCacheOwner& owner, std::int32_t piece, std::unique_ptr<PieceCacheBuffer>* keep);
    // The piece's entry as reads see it: found, or made when read caching
    // is on, with every byte the piece holds on disk loaded into it. Null
    // when no entry serves the piece; `failed` when loading failed (the
    // entry is gone then).
    piece_cache_entry_t* loaded_entry(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank, bool& failed);
    // One range of a piece to the files: into the piece-part file first for
    // a boundary piece, then queued on the storage thread (sharing the
    // bytes' owner).
    bool write_range(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset,
                     const Core_Common::shared_bytes& bytes, bool last_range);
    // A read for uploading: from an entry that holds the whole piece, else
    // queued (data stays null).
    bool read_later(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                    std::int32_t rank, boost::shared_ptr<Core_Common::vector_buffer>& data);
    // Queues the read of the whole piece; keep_loaded makes it an entry.
    void load_later(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank);
    void keep_loaded(PieceCacheOwner& owner, std::int32_t piece, std::int32_t rank,
                     const boost::shared_ptr<Core_Common::vector_buffer>& bytes);
    // One range of a piece from the files at once (the piece-part file's
    // copy for a boundary piece held whole).
    bool read_range(PieceCacheOwner& owner, std::int32_t piece, std::uint32_t offset, std::uint32_t length,
                    char* out);
    void publish_figures();

    mutable std::recursive_mutex lock_;
    PieceCacheDirect direct_;
    std::vector<piece_cache_entry_t> entries_;
    std::uint64_t cached_bytes_ = 0;
    std::uint64_t limit_ = 0;
    piece_cache_meters_t meters_;
    memory_source_t memory_source_;
};

// The process's cache's budget (false when there is no cache).
bool update_piece_cache_limit(std::uint32_t needed, std::int32_t rank, std::unique_ptr<PieceCacheBuffer>& reusable);

}  // namespace Core_BitTorrent
