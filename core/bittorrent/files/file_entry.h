#pragma once
// One file of a BitTorrent task on disk: where it lies in the torrent's byte
// stream, its names while unfinished (full path + ".qm!") and after, how much
// of it is present, its priority, and its open handle (its extra sources
// are the task's file layout's, Storage::sources).
// Every read and write of torrent data ends here: the padding after the file
// reads as zeros and swallows writes, the valid-data length is kept, the
// transfer may be checked by reading back, and the task's file-content XOR
// is applied when its files are encrypted.
//
// The operations that touch the handle hold the entry's recursive lock
// across their system calls (the storage thread and the whole-data check's
// thread use an entry); the path and progress queries take none. The
// window's thread never waits for that lock: what it shows and saves (open
// or not, read-only, the last error, the stamp of an open file) is
// published under a lock of its own each time the entry's lock is let go,
// and what it changes (the priority, the last error's clearing) is taken up
// by the next holder of the entry's lock.
//
// An open entry holds a descriptor only while it is among the recently used
// files of the process (FileHandlePool): the pool may take it back, and the
// entry opens the same file in the same mode again at its next transfer.
// Its file and the folders to it are opened without following links below
// the save folder, so a link placed there never leads torrent data out.
#include "core/bittorrent/base/disk_fault.h"
#include "core/bittorrent/files/pooled_file_handler.h"
#include "core/common/file_system.h"
#include "core/common/file_t.h"
#include "core/common/pool_allocate_fast.h"
#include "core/common/short_hold_mutex.h"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

struct stat;

namespace Core_Common {
class FileSystemSync;
class FolderBeneath;
}  // namespace Core_Common

namespace Core_BitTorrent {

class CFileEntry : public Core_Common::pool_allocate_fast<CFileEntry>, public PooledFileHandler {
public:
    static constexpr const wchar_t* unfinished_suffix = L".qm!";
    // A write into a file less than this much short of its size grows it to
    // its size in one step.
    static constexpr std::uint64_t grow_to_size_within = 10485760;
    static constexpr int verify_rounds = 3;
    // A file smaller than this goes through the system's cache even where
    // unbuffered transfers are asked for: unbuffered, each of its few
    // writes would wait for the disk (a read-modify-write of a whole sector
    // for a file of a hundred bytes), and thousands of tiny files took a
    // millisecond each. It takes little of the cache, and the sync before
    // it takes its final name makes it durable all the same.
    static constexpr std::uint64_t unbuffered_from_size = 65536;

    CFileEntry();
    virtual ~CFileEntry();
    CFileEntry(const CFileEntry&) = delete;
    CFileEntry& operator=(const CFileEntry&) = delete;

    const std::wstring& full_path() const { return m_full_path; }
    std::wstring unfinished_path() const { return m_full_path + unfinished_suffix; }
    // Where the file lies on disk now.
    std::wstring disk_path() const { return m_unfinished ? unfinished_path() : m_full_path; }
    std::wstring relative_path() const { return m_relative_path; }
    std::wstring disk_relative_path() const {
        return m_unfinished ? m_relative_path + unfinished_suffix : m_relative_path;
    }

    // Decides `m_unfinished` from what lies on disk under both names and
    // the decision so far (settle_unfinished_suffix), removing empty
    // leftovers and, with the suffix option off, renaming a suffixed file
    // to the final name.
    void sync_unfinished_suffix();

    bool open_for_read();
    bool open_for_write();
    // Opens read-only, or read-write when that fails and creating is allowed.
    // With for_write (a write follows at once) read-write straight away when
    // creating is allowed: the read-only open the write would replace, and
    // for a missing file its creation beforehand, are saved.
    bool reopen(bool for_write = false);
    // A read-write file becomes read-only (true); false when skipped, closed,
    // or when only a read-write open succeeds.
    bool make_read_only();
    void close();
    // Writes the file out to the disk; false (with its error, also kept in
    // m_last_error) when that failed, or when a write-out in the background
    // failed since the last flush.
    bool flush(boost::system::error_code& error);
    // flush for one of many files whose file systems `sync` syncs once
    // each: a file it covers needs no sync of its own.
    bool flush(boost::system::error_code& error, Core_Common::FileSystemSync& sync);
    // Open and written since its last flush: a flush has data to sync.
    bool holds_unsynced_data() const;
    // Writes the file out to disk in the background when at least
    // `threshold` bytes were written since the last time, outside the file's
    // lock (waiting only for the previous write-out): the storage thread
    // keeps the disk current while downloading, so the flush that ends a
    // download (or saves its state) has only the last bytes left.
    void flush_written(std::uint64_t threshold);
    // Cuts a file on disk that is longer than `m_size`.
    void truncate_to_size();
    // Once every byte is present: cut to size, drop the suffix, open again
    // if it was open. False when the file is not complete yet, and when it could
    // not be finished: `error` says why, the file stays closed and keeps its
    // name (see finish_on_disk).
    bool finish(boost::system::error_code& error);
    // The same through `folder` (see finish_on_disk).
    bool finish(boost::system::error_code& error, Core_Common::FolderBeneath& folder);
    // The disk part of finish for a file the caller knows complete: cut to
    // size, drop the suffix, and if it was open, open again read-only the
    // way the pool lends a descriptor back (the next read takes one, so
    // finishing thousands of files opens none). Runs on the storage
    // thread at the end of a download. A file gone, shorter than its size,
    // a link, or whose final name another file holds (never replaced) is a
    // fault: `error` (disk_fault_category for the first three reasons and
    // disk_fault_name_taken, else the system's) and m_last_error say which.
    void finish_on_disk(boost::system::error_code& error);
    // The same, looking at the file and renaming it through `folder`, which
    // a loop over many files keeps open from one file to the next in it.
    void finish_on_disk(boost::system::error_code& error, Core_Common::FolderBeneath& folder);
    // Replaces the file by zeros of the same length.
    void clear_data();
    // Removes the file at the disk path when it is empty (a link there is
    // removed itself) and the entry is skipped and closed, all seen under
    // its lock (a file chosen again is opened under it); true when it went.
    bool remove_if_empty_and_skipped();

    // Offsets are within the file; `verify` compares the disk with the
    // buffer afterwards (up to three rounds).
    bool read(char* buffer, std::uint64_t offset, std::uint32_t length, bool verify);
    bool write(const char* data, std::uint64_t offset, std::uint32_t length, bool verify);

    // The file's length and modification time: for an open file the ones
    // recorded when it was last closed (its writes since are ours), for a
    // closed one what the disk holds now. True when the length and the
    // nanoseconds are known (false only for an open entry whose record came
    // from a detail file that did not keep them).
    bool last_write_stamp(Core_Common::file_stamp_t& out);
    // Records what the file looked like (all zero: nothing there).
    void record_stamp(const Core_Common::file_stamp_t& stamp);
    // Whether the file, as `now` shows it, was written since the recorded
    // stamp: the seconds decide alone while the rest is not known.
    bool stamp_differs(const Core_Common::file_stamp_t& now) const;
    // The same for the stamp last_write_stamp gives now.
    bool changed_on_disk();
    std::uint16_t progress_permille() const;
    std::uint16_t progress_percent() const { return static_cast<std::uint16_t>(progress_permille() / 10); }

    // -1 skipped, 0..2 more urgent upwards: the one asked for last. Set on
    // the window's thread without waiting for the entry's lock, read by the
    // storage thread too.
    std::int32_t priority() const { return m_priority.load(); }
    void set_priority(std::int32_t priority) { m_priority = priority; }
    bool is_skipped() const { return priority() == -1; }
    // Whether the entry is skipped as the holder of its lock sees it: the
    // priority as it was when the lock was taken, so an operation (an open
    // that creates and preallocates the file) sees one priority from its
    // check to its end; a change meanwhile counts from the next holder on.
    bool skipped_for_holder() const { return m_held_priority == -1; }
    // Open for transfers, whether or not it holds a descriptor right now
    // (the caller holds the lock where another thread may open or close it).
    bool is_open() const { return m_file.is_open() || m_lent_back; }
    bool is_read_only() const { return m_lent_back ? m_lent_read_only : m_file.read_only(); }

    // The entry's lock for the caller's scope; taken without a wait when it
    // is free, and a wait on the window's thread is counted as a blocking
    // call. Its last release publishes what shown_state() gives.
    class Hold {
    public:
        explicit Hold(CFileEntry& entry) : m_entry(entry) { m_entry.lock(); }
        ~Hold() { unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // Lets the lock go before the scope ends.
        void unlock() {
            if (std::exchange(m_held, false)) m_entry.unlock();
        }

    private:
        CFileEntry& m_entry;
        bool m_held = true;
    };
    // Holds the entry's lock while the caller works on the file in several
    // steps (another thread may open, close or fail it meanwhile).
    Hold hold() const { return Hold(const_cast<CFileEntry&>(*this)); }

    // What the window's thread shows and saves of the file, as the last
    // holder of the entry's lock left it (or as last set where no thread
    // uses the entry).
    struct shown_state_t {
        bool open = false;
        bool read_only = false;
        boost::system::error_code last_error;
        // last_write_stamp of the file while it is open (what it looked like
        // when last closed) and whether it is full.
        Core_Common::file_stamp_t open_stamp;
        bool open_stamp_full = false;
    };
    // Never waits for a transfer: the lock it takes is never held across a
    // system call.
    shown_state_t shown_state() const;
    // Closes the file now unless another thread holds the entry's lock
    // (true when closed or nothing was open); a caller that must not wait
    // hands the close to the thread that does the entry's disk work.
    bool close_unless_busy();

    // --- PooledFileHandler ---------------------------------------------------
    // The handle pool takes the descriptor back under the entry's own lock;
    // the entry stays open.
    bool try_lock_handle() override { return try_lock(); }
    void unlock_handle() override { unlock(); }
    void lend_back_handle() override;
    // Closes the descriptor and forgets the open state (the caller holds the
    // lock).
    void release_handle();
    // Creates the file at the disk path with the given length (zeros), as
    // the data is opened: no link below the save folder is followed.
    // Raises a system error.
    void create_disk_file(std::uint64_t length);

    // Test seam: off makes every fast allocation fail, as on a file system
    // that cannot preallocate.
    static void set_fast_allocation(bool allowed);

    // The owning task's "FileEncrypted" flag, a copy of its own read at
    // every transfer (any thread): set by the task's file layout as the
    // flag is loaded, before any transfer of the task.
    void set_files_encrypted(bool encrypted) { m_files_encrypted.store(encrypted, std::memory_order_relaxed); }
    // How far the file holds data written by the task (the caller holds the
    // lock where another thread may write).
    std::uint64_t valid_data_length() const { return m_valid_data_length; }

    // --- Place in the layout (set by the task's file layout as it reads a
    // torrent or a detail file) ---------------------------------------------

    // The entry's number in the layout, its path below the data folder, its
    // first byte in the torrent stream and its length (no padding yet).
    void place(std::int32_t index, const std::wstring& relative_path, std::uint64_t offset, std::uint64_t size);
    // Padding of `length` bytes follows the file in the stream.
    void add_padding(std::uint64_t length) { m_span += length; }
    void set_relative_path(const std::wstring& path) {
        m_relative_path = path;
        m_location_current = false;
    }
    // Where the file goes: the folder the user chose (see m_save_folder) and
    // the file's full path below it.
    void set_location(const std::wstring& save_folder, const std::wstring& full_path);
    // The save path names no place for the files.
    void forget_location() {
        m_full_path.clear();
        m_location_current = false;
    }
    // Whether the location was given for the relative path as it stands
    // (set_location since the path last changed).
    bool location_current() const { return m_location_current; }
    std::int32_t index() const { return m_index; }
    std::uint64_t offset() const { return m_offset; }
    std::uint64_t size() const { return m_size; }
    // The size plus the padding after the file.
    std::uint64_t span() const { return m_span; }
    const std::wstring& save_folder() const { return m_save_folder; }

    // Whether the file lies on disk under its unfinished name.
    bool is_unfinished() const { return m_unfinished; }
    void set_unfinished(bool unfinished) { m_unfinished = unfinished; }

    // Identities of the content, from the torrent, the detail file, the hash
    // check or the extra-source service (all zero: not known).
    const std::array<std::uint8_t, 20>& file_hash() const { return m_file_hash; }
    void set_file_hash(const std::array<std::uint8_t, 20>& hash) { m_file_hash = hash; }
    const std::array<std::uint8_t, 16>& ed2k_hash() const { return m_ed2k_hash; }
    void set_ed2k_hash(const std::array<std::uint8_t, 16>& hash) { m_ed2k_hash = hash; }
    const std::string& ed2k_params() const { return m_ed2k_params; }
    void set_ed2k_params(const std::string& params) { m_ed2k_params = params; }

    // The seconds of the last write a detail file kept without the rest of
    // its stamp.
    void record_write_seconds(std::int64_t seconds);
    std::int64_t last_write_seconds() const { return m_last_write_time; }

    // How many of the file's bytes the task holds. Counted on the window's
    // thread (the one writer), read by the storage thread too.
    std::uint64_t bytes_present() const { return m_bytes_present.load(std::memory_order_relaxed); }
    void set_bytes_present(std::uint64_t bytes) { m_bytes_present.store(bytes, std::memory_order_relaxed); }
    // Verified bytes counted in (never past the size) and out again.
    void add_present(std::uint64_t bytes) { set_bytes_present(std::min(bytes_present() + bytes, m_size)); }
    void remove_present(std::uint64_t bytes) { set_bytes_present(bytes_present() - std::min(bytes_present(), bytes)); }
    // Every byte is present (the span counts as complete too).
    bool all_present() const {
        const std::uint64_t present = bytes_present();
        return present == m_size || present == m_span;
    }

    // Whether reopen may create the file: set by the window's thread as
    // it asks for opens, read by the thread that opens.
    bool open_existing_only() const { return m_open_existing_only.load(std::memory_order_relaxed); }
    void set_open_existing_only(bool existing_only) {
        m_open_existing_only.store(existing_only, std::memory_order_relaxed);
    }
    // The error of the last failed operation on the file (success when
    // none); the caller holds the lock where another thread may fail it.
    const boost::system::error_code& last_error() const { return m_last_error; }
    // Records a failure of the file (of its own operations, or of the
    // layout that could not place it); cleared at a fresh start.
    void set_last_error(const boost::system::error_code& error);
    // Never waits: shown cleared at once; the entry's own error is cleared
    // now, or by the thread holding its lock as that lets it go, unless its
    // operation under way failed meanwhile (that failure stays, to be told).
    void clear_last_error();
    // Written since the file's last flush.
    std::uint64_t unflushed_bytes() const { return m_unflushed_bytes; }

private:
    mutable std::recursive_mutex m_lock;  // guards m_file, m_valid_data_length, m_last_error, m_unflushed_bytes
    // How deep the lock is held (the holder's); its last release publishes.
    int m_hold_depth = 0;
    // The priority the holder of the lock goes by (see skipped_for_holder).
    std::int32_t m_held_priority = 0;
    // A clear of the last error asked for while another thread held the
    // lock: done by that holder as it lets go, or by the next one.
    std::atomic<bool> m_error_clear_asked{false};
    mutable Core_Common::ShortHoldMutex m_shown_lock;  // guards m_shown only
    shown_state_t m_shown;
    void lock();
    bool try_lock();
    void unlock();
    // The first of a holder's steps: what was asked meanwhile.
    void take_requests();
    // Every failure of the entry is recorded here (the caller holds the
    // lock): counted, so that a clear asked during a hold knows whether the
    // holder met one.
    void record_error(const boost::system::error_code& error);
    std::uint64_t m_errors_met = 0;
    std::uint64_t m_errors_met_when_taken = 0;
    void publish();
    // Read at every transfer (any thread).
    std::atomic<bool> m_files_encrypted{false};
    std::uint64_t m_valid_data_length = 0;
    bool m_written_since_sync = false;  // written since the last flush()
    // How far the open file holds data: what it held when it was opened and
    // what was written to it since. A file found shorter was cut behind the
    // task's back and lost data (cutting only its unwritten length away
    // loses nothing: a write grows it again).
    std::uint64_t m_known_length = 0;

    std::atomic<std::uint64_t> m_bytes_present{0};
    std::int32_t m_index = -1;
    std::uint64_t m_offset = 0;  // first byte in the torrent stream
    std::uint64_t m_size = 0;
    std::uint64_t m_span = 0;  // m_size plus the padding after the file
    std::wstring m_relative_path;
    bool m_location_current = false;
    std::wstring m_full_path;
    // On disk as m_full_path + ".qm!"; dropped by finishing on the storage
    // thread while the GUI thread reads it.
    std::atomic<bool> m_unfinished{false};
    // What the file looked like when last closed, kept in the detail file:
    // its modification time (seconds and nanoseconds) and length. An entry
    // read from a detail file that kept only the seconds has
    // m_last_stamp_full clear.
    std::int64_t m_last_write_time = 0;
    std::uint32_t m_last_write_nanoseconds = 0;
    std::uint64_t m_last_disk_size = 0;
    bool m_last_stamp_full = false;
    std::array<std::uint8_t, 20> m_file_hash{};
    std::array<std::uint8_t, 16> m_ed2k_hash{};
    std::string m_ed2k_params;
    std::atomic<bool> m_open_existing_only{false};  // reopen may not create the file
    Core_Common::file_t m_file;
    boost::system::error_code m_last_error;
    std::uint64_t m_unflushed_bytes = 0;  // written since the file's last flush
    // A write-out in the background failed since the last flush().
    boost::system::error_code m_write_back_error;
    // The folder the user chose for the download (the parent of the save
    // path): nothing below it is reached through a link. Empty: the file's
    // own folder.
    std::wstring m_save_folder;

    bool files_encrypted() const { return m_files_encrypted.load(std::memory_order_relaxed); }
    // The save folder and the disk path below it.
    void disk_location(Core_Common::path_t& root, Core_Common::path_t& relative) const;
    void open_handle(bool read_only, bool unbuffered);
    // Whether the file is opened unbuffered: as asked, unless it is tiny.
    bool unbuffered_io() const;
    // Takes a descriptor again after the pool took it (in the mode it had),
    // or marks it used. Raises a system error.
    void take_handle();
    void try_fast_allocate(std::uint64_t length);
    void cut_to_size();
    bool read_locked(char* buffer, std::uint64_t offset, std::uint32_t length, bool verify);
    bool write_locked(const char* data, std::uint64_t offset, std::uint32_t length, bool verify);

    std::atomic<std::int32_t> m_priority{0};
    bool m_lent_back = false;  // open, but the pool holds its descriptor back
    bool m_lent_read_only = true;
    bool m_lent_unbuffered = false;
    // What the file looked like when its descriptor went back (or when it
    // was finished), while nothing has been written since: its close then
    // neither opens it again to set the length it has nor looks along its
    // path. Cleared when a descriptor is taken again.
    bool m_lent_stamp_current = false;
    Core_Common::file_stamp_t m_lent_stamp;
    void note_lent_stamp(const struct stat& st);
    // The same, looked at through the descriptor in hand.
    void note_open_file_stamp();
    // The open file was removed or cut shorter than `m_known_length` behind
    // the task's back: the error is recorded (disk_fault_category) and the
    // file closed. Returns the file's length otherwise.
    bool changed_behind_us(std::uint64_t& length);
};

// The unfinished-suffix decision for a file of `size` bytes whose final name
// is full_path (what sync_unfinished_suffix sets), from what lies on disk
// under both names, with the same tidying. Looks only at the disk and the
// options, so any thread may make it. `was_unfinished` is the decision known
// so far (the detail file's, or the last one made): a file that lay under
// its unfinished name keeps it while another file holds the final name.
// Files are removed and renamed beneath `save_folder` (see m_save_folder).
bool settle_unfinished_suffix(const std::wstring& save_folder, const std::wstring& full_path, std::uint64_t size,
                              bool was_unfinished);

}  // namespace Core_BitTorrent
