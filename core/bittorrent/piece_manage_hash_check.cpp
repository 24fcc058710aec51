// The whole-torrent hash check of a piece manager: every piece is read from
// the files, verified against the torrent's SHA-1 values and given its state
// anew. Boundary pieces (shared by two files) are repaired from the
// piece-part file when the files' bytes are bad, and the piece-part file
// from the files when its copy is bad or missing. Every file's digest is
// computed on the way and kept only when every piece verified.
//
// The check runs on its own thread while the task is hashing (no peers, no
// piece cache, no storage thread touch the table meanwhile); reads and
// writes go straight to the files. Only the pieces' SHA-1 runs elsewhere, on
// a few workers (PieceHashWorkers); every result is applied on the check's
// thread in piece order. Its debug lines and notices reach the
// task on the GUI thread as messages.
#include "core/bittorrent/bt_global_context.h"
#include "core/bittorrent/piece_manage.h"
#include "core/bittorrent/piece_hash_workers.h"
#include "core/bittorrent/piece_manage_callback.h"
#include "core/bittorrent/piece_part_file.h"
#include "core/bittorrent/piece_part_list.h"
#include "core/bittorrent/storage_callback.h"
#include "core/bittorrent/task_event_log.h"
#include "core/common/digest.h"
#include "core/common/file_system.h"
#include "core/common/path.h"
#include "core/common/sampled_file_digest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <vector>

namespace Core_BitTorrent {

namespace {

using file_digest_t = std::array<std::uint8_t, 20>;

// The running digest of the file the check is in, finished into the file's
// slot once the file's last byte went through.
class file_digests_t {
public:
    explicit file_digests_t(std::size_t files) : digests(files) {}

    // The piece's bytes (stream offset `start`), file by file.
    void feed(const Storage& storage, std::uint64_t start, const char* data, std::uint32_t size) {
        std::uint64_t position = 0;
        for (const file_span_t& span : storage.map_range(start, size)) {
            const CFileEntry& entry = storage.file(span.file_index);
            const char* bytes = data + position;
            position += span.length;
            if (span.offset >= entry.m_size) continue;  // padding after the file
            const auto n = static_cast<std::size_t>(std::min(span.length, entry.m_size - span.offset));
            if (!running_ || running_file_ != span.file_index) {
                running_ = std::make_unique<Core_Common::sampled_file_digest>(entry.m_size);
                running_file_ = span.file_index;
            }
            running_->update(bytes, n);
            if (span.offset + n != entry.m_size) continue;
            // A digest that did not see the whole file stays zero.
            if (running_->position == entry.m_size) running_->digest.final(digests[span.file_index].data());
            running_.reset();
        }
    }

    std::vector<file_digest_t> digests;

private:
    std::unique_ptr<Core_Common::sampled_file_digest> running_;
    std::int32_t running_file_ = -1;
};

// Pieces read ahead of the one being applied hold at most this many bytes.
constexpr std::size_t read_ahead_bytes = 64 * 1048576;
// Consecutive pieces of one file are read together up to this size: an
// unbuffered read of 4 MiB runs at about three times the rate of four 1 MiB
// reads.
constexpr std::uint64_t batch_read_bytes = 4 * 1048576;
// Sector-aligned, so that an unbuffered read goes straight into it.
constexpr std::size_t read_block_alignment = 4096;

// A read buffer shared by the pieces read into it together.
class read_block_t {
public:
    explicit read_block_t(std::size_t size)
        : size_(size), data_(static_cast<char*>(::operator new(size, std::align_val_t{read_block_alignment}))) {}
    ~read_block_t() { ::operator delete(data_, std::align_val_t{read_block_alignment}); }
    read_block_t(const read_block_t&) = delete;
    read_block_t& operator=(const read_block_t&) = delete;
    std::size_t size() const { return size_; }
    char* data() const { return data_; }

private:
    std::size_t size_;
    char* data_;
};

// One piece as read from the disk, its digest computed on a worker.
struct checked_piece_t {
    std::int32_t piece = -1;
    std::shared_ptr<read_block_t> block;
    char* bytes = nullptr;            // the piece's bytes inside `block`
    Core_Common::vector_buffer copy;  // the piece-part file's copy when read
    bool copy_read = false;
    bool copy_matches = false;
    bool all_skipped = false;
    bool read = false;
    PieceHashWorkers::slot_t slot;
};

}  // namespace

bool PieceManage::start_hash_check() {
    PieceManageData& d = *data_;
    if (d.hash_running) return false;
    // An ended check's thread may still be on its way out.
    wait_hash_check();
    // The check opens what it reads itself.
    d.storage.open_timer.cancel();
    // Set here rather than on the thread: a cancel right after the start
    // must not be lost, and the task sees the check running at once.
    d.hash_cancel = false;
    d.hash_running = true;
    const Core_Common::thread_helper::thread_priority_enum priority = global_options().hash_check_below_normal
                                                                          ? Core_Common::thread_helper::below_normal
                                                                          : Core_Common::thread_helper::normal;
    hash_thread_.start([this] { hash_check_body(); }, hash_thread_name, priority);
    return true;
}

void PieceManage::wait_hash_check() {
    if (!hash_thread_.is_current_thread()) hash_thread_.join();
}

void PieceManage::hash_check_body() {
    PieceManageData& d = *data_;
    d.hash_running = true;
    run_hash_check();
    if (d.callback) d.callback->on_hash_check_finished();
    d.hash_running = false;
}

bool PieceManage::run_hash_check() {
    PieceManageData& d = *data_;
    Storage& storage = d.storage;
    PiecePartList& list = *d.piece_part_list;
    const auto log = [&storage](int code, std::wstring text) {
        storage.report([&storage, code, text = std::move(text)] {
            TaskEventLog& events = storage.task()->event_log();
            if (code == event_debug_warning) {
                events.debug_warning(text);
            } else {
                events.debug_info(text);
            }
        });
    };

    // Partially received data counts as missing afterwards.
    d.partial.clear();
    d.verify_pending.clear();
    d.resume_list.clear();
    for (std::uint8_t& state : d.piece_states) {
        state &= static_cast<std::uint8_t>(~(piece_partial_bit | piece_verify_pending_bit));
    }
    d.hash_progress = 0;
    d.recovered_bytes = 0;
    d.dropped_bytes = 0;

    const std::wstring path = d.piece_part_path;
    const bool copy_usable =
        !storage.single_file && !path.empty() && Core_Common::is_regular_file(Core_Common::to_path(path));
    const std::uint32_t count = d.piece_count();
    file_digests_t files(storage.file_count());
    bool cancelled = false;
    bool files_incomplete = false;

    // Pieces are read on this thread ahead of the one being applied and
    // hashed on the workers meanwhile; results are applied strictly in piece
    // order, here. A boundary piece is read only once every piece before it
    // was applied: applying a piece may rewrite the piece-part file.
    std::deque<std::unique_ptr<checked_piece_t>> in_flight;
    std::vector<std::unique_ptr<checked_piece_t>> spare;
    const unsigned threads = PieceHashWorkers::default_thread_count();
    // Enough pieces to keep every worker busy and two batched reads ahead.
    const std::size_t piece_length = std::max<std::uint32_t>(d.piece_length, 1);
    const std::size_t window = std::clamp<std::size_t>(
        read_ahead_bytes / piece_length, 2, std::max<std::size_t>(threads * 4u, 2 * batch_read_bytes / piece_length));
    // Declared after the pieces so that it goes first, finishing their
    // digests before their buffers go.
    PieceHashWorkers workers(threads, global_options().hash_check_below_normal
                                          ? Core_Common::thread_helper::below_normal
                                          : Core_Common::thread_helper::normal);
    std::vector<std::shared_ptr<read_block_t>> blocks;
    // A block no piece in flight uses any more, else a new one.
    const auto take_block = [&blocks](std::size_t size) {
        for (const std::shared_ptr<read_block_t>& block : blocks) {
            if (block.use_count() == 1 && block->size() >= size) return block;
        }
        blocks.push_back(std::make_shared<read_block_t>(size));
        return blocks.back();
    };
    const auto take_entry = [&spare](std::int32_t piece) {
        std::unique_ptr<checked_piece_t> entry;
        if (spare.empty()) {
            entry = std::make_unique<checked_piece_t>();
        } else {
            entry = std::move(spare.back());
            spare.pop_back();
        }
        entry->piece = piece;
        entry->copy_read = false;
        entry->copy_matches = false;
        entry->all_skipped = false;
        entry->read = false;
        return entry;
    };
    const auto queue_entry = [&](std::unique_ptr<checked_piece_t> entry) {
        if (entry->read && !entry->all_skipped) {
            entry->slot.data = entry->bytes;
            entry->slot.size = d.piece_size(entry->piece);
            workers.submit(entry->slot);
        }
        in_flight.push_back(std::move(entry));
    };
    const auto read_one = [&](std::int32_t piece) {
        std::unique_ptr<checked_piece_t> entry = take_entry(piece);
        checked_piece_t& e = *entry;
        const std::uint32_t size = d.piece_size(piece);
        e.block = take_block(size);
        e.bytes = e.block->data();
        // The piece-part copy first: the files' read leaves the bytes of
        // skipped files as they are, so the copy supplies those.
        if (copy_usable && list.holds_piece(piece) && list.has_slot(piece) &&
            read_piece_from_piece_part_file(list, path, piece, e.copy) && e.copy.size() >= size) {
            e.copy_read = true;
            std::uint8_t copy_digest[20];
            Core_Common::sha1_digest(e.copy.data(), size, copy_digest, false);
            e.copy_matches = d.hash_manage.is_piece_hash(piece, copy_digest);
            std::memcpy(e.bytes, e.copy.data(), size);
        }
        e.read = storage.read_range(e.bytes, d.piece_offset(piece), size, false, e.all_skipped);
        queue_entry(std::move(entry));
    };
    // The file a piece lies wholly in, when that file is wanted; -1 else.
    const auto sole_file = [&](std::uint32_t piece) {
        const std::vector<file_span_t> spans =
            storage.map_range(d.piece_offset(static_cast<std::int32_t>(piece)),
                              d.piece_size(static_cast<std::int32_t>(piece)));
        if (spans.size() != 1 || storage.file(spans[0].file_index).is_skipped()) return std::int64_t{-1};
        return static_cast<std::int64_t>(spans[0].file_index);
    };
    const auto set_progress = [&d, count](std::uint32_t piece) {
        d.hash_progress = static_cast<std::uint32_t>((std::uint64_t{piece} + 1) * 1000 / count);
    };

    // A piece counts as being checked from its read on: the progress names
    // it, and a cancel stops the reads while what was read is still applied.
    // Pieces wholly inside one wanted file are read several at a time; each
    // after the first starts its check once the read returned.
    std::uint32_t next_read = 0;
    for (;;) {
        while (!cancelled && next_read < count && in_flight.size() < window &&
               (in_flight.empty() || !(copy_usable && list.contains(static_cast<std::int32_t>(next_read))))) {
            set_progress(next_read);
            if (d.hash_cancel) {
                cancelled = true;
                break;
            }
            const std::int64_t file = sole_file(next_read);
            std::uint32_t run = 1;
            const std::uint64_t offset = d.piece_offset(static_cast<std::int32_t>(next_read));
            std::uint64_t length = d.piece_size(static_cast<std::int32_t>(next_read));
            while (file >= 0 && next_read + run < count && in_flight.size() + run < window &&
                   length + d.piece_size(static_cast<std::int32_t>(next_read + run)) <= batch_read_bytes &&
                   sole_file(next_read + run) == file) {
                length += d.piece_size(static_cast<std::int32_t>(next_read + run));
                ++run;
            }
            std::shared_ptr<read_block_t> block;
            bool all_skipped = false;
            if (run > 1) {
                block = take_block(static_cast<std::size_t>(length));
                if (!storage.read_range(block->data(), offset, static_cast<std::uint32_t>(length), false,
                                        all_skipped)) {
                    run = 1;  // each piece read alone tells which one failed
                }
            }
            if (run == 1) {
                read_one(static_cast<std::int32_t>(next_read++));
                continue;
            }
            for (std::uint32_t k = 0; k < run; ++k) {
                const auto piece = static_cast<std::int32_t>(next_read);
                if (k > 0) {
                    set_progress(next_read);
                    if (d.hash_cancel) {
                        cancelled = true;
                        break;
                    }
                }
                std::unique_ptr<checked_piece_t> entry = take_entry(piece);
                entry->block = block;
                entry->bytes = block->data() + (d.piece_offset(piece) - offset);
                entry->read = true;
                queue_entry(std::move(entry));
                ++next_read;
            }
        }
        if (in_flight.empty()) break;
        checked_piece_t& entry = *in_flight.front();
        const std::int32_t piece = entry.piece;
        const std::uint32_t size = d.piece_size(piece);
        const std::uint64_t start = d.piece_offset(piece);
        char* const buffer = entry.bytes;
        const Core_Common::vector_buffer& copy = entry.copy;
        const bool copy_read = entry.copy_read;
        const bool copy_matches = entry.copy_matches;
        const auto next_piece = [&] {
            in_flight.front()->block.reset();
            spare.push_back(std::move(in_flight.front()));
            in_flight.pop_front();
        };
        if (entry.all_skipped) {
            // Nothing of it is wanted: its state stays, but the files are
            // not all checked.
            files_incomplete = true;
            d.refile(piece);
            next_piece();
            continue;
        }

        const bool was_present = piece_state_is_have(d.piece_states[piece]);
        bool good = false;
        if (entry.read) {
            workers.wait(entry.slot);
            good = d.hash_manage.is_piece_hash(piece, entry.slot.digest);
        }
        // Bad or unreadable in the files (a file missing or cut short) but
        // whole in the piece-part file: the files get the good copy back,
        // rather than losing the only good copy with the piece.
        if (!good && copy_matches && storage.write_range(copy.data(), start, size, false)) {
            std::memcpy(buffer, copy.data(), size);
            good = true;
            log(event_debug_info, L"recovery data from piece_part ok: piece = " + std::to_wstring(piece));
        }

        if (good) {
            if (!was_present) {
                d.recovered_bytes += size;
                log(event_debug_warning,
                    L"recovered piece: #" + std::to_wstring(piece) + L", size = " + std::to_wstring(size));
            }
            d.set_state(piece, piece_verified);
            if (list.contains(piece)) {
                if (!copy_read) {
                    // The piece-part file lacks the piece (or could not give
                    // it back): it gets the verified bytes.
                    list.add_range(piece, start, size);
                    if (save_piece_part_file(path, list, piece, buffer, 0, size)) {
                        log(event_debug_info, L"copy data to piece_part ok: piece = " + std::to_wstring(piece));
                    }
                } else if (!copy_matches) {
                    if (save_piece_part_file(path, list, piece, buffer, 0, size)) {
                        log(event_debug_info, L"recovery data to piece_part ok: piece = " + std::to_wstring(piece));
                    }
                }
            }
            if (!files_incomplete) files.feed(storage, start, buffer, size);
        } else {
            files_incomplete = true;
            if (was_present) {
                d.dropped_bytes += size;
                log(event_debug_warning,
                    L"drop failed piece: #" + std::to_wstring(piece) + L", size = " + std::to_wstring(size));
            }
            d.set_state(piece, piece_missing);
            if (list.holds_piece(piece)) {
                list.drop_piece(piece);
                save_piece_part_file(path, list, -1, nullptr, 0, 0);
            }
        }
        d.refile(piece);
        next_piece();
    }

    if (!cancelled && !files_incomplete) {
        for (std::size_t f = 0; f < storage.file_count(); ++f) storage.file(f).m_file_hash = files.digests[f];
        storage.report([&storage] { storage.task()->on_file_info_changed(); });
    }

    if (d.buckets.active()) d.buckets.shuffle();
    recount();
    list.rebuild();
    d.recompute_present_bytes();
    boost::system::error_code ignored;
    storage.finish_all_files(ignored);
    return !cancelled;
}

bool PieceManage::has_file_digests() const {
    const Storage& storage = data_->storage;
    for (std::size_t i = 0; i < storage.file_count(); ++i) {
        const CFileEntry& entry = storage.file(i);
        if (entry.m_size == 0) continue;
        if (std::any_of(entry.m_file_hash.begin(), entry.m_file_hash.end(), [](std::uint8_t b) { return b != 0; })) {
            return true;
        }
    }
    return false;
}

}  // namespace Core_BitTorrent
