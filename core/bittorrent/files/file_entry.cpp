#include "core/bittorrent/files/file_entry.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/files/file_handle_pool.h"
#include "core/common/file_key.h"
#include "core/common/file_system.h"
#include "core/common/file_system_sync.h"
#include "core/common/folder_beneath.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/path_beneath.h"
#include "core/common/system_errors.h"

#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

namespace Core_BitTorrent {

namespace {

using Core_Common::to_path;

std::atomic<bool> g_fast_allocation{true};

const bt_global_context_t& options() { return global_options(); }

bool unbuffered() { return !options().disk.buffered_io; }

bool exists(const std::wstring& path) { return Core_Common::is_regular_file(to_path(path)); }

// The size of the regular file at path; false when there is none.
bool file_size(const std::wstring& path, std::uint64_t& size) {
    return exists(path) && Core_Common::get_file_size(to_path(path), size);
}

bool is_empty_file(const std::wstring& path) {
    std::uint64_t size = 0;
    return file_size(path, size) && size == 0;
}

bool is_non_empty_file(const std::wstring& path) {
    std::uint64_t size = 0;
    return file_size(path, size) && size != 0;
}

// Runs a file operation; a failure keeps its error code (the system's last
// error when it carries none) and closes the file, so the next access opens
// it afresh.
template <class Operation>
bool run_or_close(CFileEntry& entry, Operation operation) {
    try {
        return operation();
    } catch (const boost::system::system_error& e) {
        entry.set_last_error(e.code());
    } catch (const std::exception&) {
        entry.set_last_error(Core_Common::last_error_code());
    }
    entry.release_handle();
    return false;
}

}  // namespace

void CFileEntry::set_fast_allocation(bool allowed) { g_fast_allocation = allowed; }

CFileEntry::CFileEntry() = default;

CFileEntry::~CFileEntry() { close(); }

void CFileEntry::place(std::int32_t index, const std::wstring& relative_path, std::uint64_t offset,
                       std::uint64_t size) {
    m_index = index;
    m_relative_path = relative_path;
    m_location_current = false;
    m_offset = offset;
    m_size = size;
    m_span = size;
}

void CFileEntry::set_location(const std::wstring& save_folder, const std::wstring& full_path) {
    m_save_folder = save_folder;
    m_full_path = full_path;
    m_location_current = true;
}

void CFileEntry::sync_unfinished_suffix() {
    m_unfinished = settle_unfinished_suffix(m_save_folder, m_full_path, m_size, m_unfinished);
}

namespace {

// The folder a data file's path is resolved beneath and the path below it:
// the save folder, or the file's own folder when it lies elsewhere or no
// save folder is given.
void beneath(const std::wstring& save_folder, const std::wstring& path, Core_Common::path_t& root,
             Core_Common::path_t& relative) {
    const Core_Common::path_t full = to_path(path);
    if (!save_folder.empty() && Core_Common::split_beneath(to_path(save_folder), full, relative)) {
        root = to_path(save_folder);
        return;
    }
    root = Core_Common::path_parent(full);
    relative = to_path(Core_Common::path_file_name(full));
}

// Removes and renames data files through descriptors of their folders
// opened beneath the save folder: a link swapped in for a folder on the way
// never redirects them. True when the file went.
bool remove_data_file(const std::wstring& save_folder, const std::wstring& path) {
    Core_Common::path_t root, relative;
    beneath(save_folder, path, root, relative);
    return Core_Common::remove_beneath(root, relative) == 0;
}

void rename_data_file(const std::wstring& save_folder, const std::wstring& from, const std::wstring& to) {
    Core_Common::path_t root, from_relative, to_root, to_relative;
    beneath(save_folder, from, root, from_relative);
    beneath(save_folder, to, to_root, to_relative);
    if (root == to_root) Core_Common::rename_beneath(root, from_relative, to_relative);
}

}  // namespace

bool settle_unfinished_suffix(const std::wstring& save_folder, const std::wstring& full_path, std::uint64_t size,
                              bool was_unfinished) {
    if (size == 0) return false;
    const std::wstring suffixed = full_path + CFileEntry::unfinished_suffix;
    // The task's data lay under the unfinished name: a file under the final
    // name beside it is another's (a rename never replaces one), and taking
    // it for the task's would read, check and overwrite it. The data stays
    // where it is, and finishing tells the user the name is taken.
    if (was_unfinished && is_non_empty_file(suffixed) && is_non_empty_file(full_path)) return true;
    if (options().unfinished_suffix) {
        if (is_empty_file(full_path)) {
            remove_data_file(save_folder, full_path);
        } else if (is_non_empty_file(full_path)) {
            if (is_empty_file(suffixed)) remove_data_file(save_folder, suffixed);
            return false;
        }
        return true;
    }
    if (is_empty_file(suffixed)) remove_data_file(save_folder, suffixed);
    if (!is_non_empty_file(full_path) && is_non_empty_file(suffixed)) {
        if (is_empty_file(full_path)) remove_data_file(save_folder, full_path);
        // Never over a file that appeared meanwhile; the suffixed file then
        // stays where it is.
        rename_data_file(save_folder, suffixed, full_path);
    }
    return false;
}

bool CFileEntry::remove_if_empty_and_skipped() {
    Hold guard(*this);
    if (!skipped_for_holder() || is_open()) return false;
    const std::wstring path = disk_path();
    return is_empty_file(path) && remove_data_file(m_save_folder, path);
}

void CFileEntry::disk_location(Core_Common::path_t& root, Core_Common::path_t& relative) const {
    beneath(m_save_folder, disk_path(), root, relative);
}

void CFileEntry::create_disk_file(std::uint64_t length) {
    Core_Common::path_t root, relative;
    disk_location(root, relative);
    Core_Common::file_t file;
    // Not kept open, so not the pool's, but short of descriptors the same.
    const int error = FileHandlePool::instance().run_with_descriptors(
        [&] { return file.open_beneath_or_error(root, relative, false, false, true); }, this);
    if (error != 0) Core_Common::throw_system_error(error);
    if (length != 0) file.set_length(length);
    file.close();
}

bool CFileEntry::unbuffered_io() const { return unbuffered() && m_size >= unbuffered_from_size; }

void CFileEntry::open_handle(bool read_only, bool unbuffered_io) {
    release_handle();
    Core_Common::path_t root, relative;
    disk_location(root, relative);
    FileHandlePool::instance().open(*this, m_file, root, relative, read_only, unbuffered_io, true);
}

void CFileEntry::take_handle() {
    if (!m_lent_back) {
        FileHandlePool::instance().used(*this);
        return;
    }
    Core_Common::path_t root, relative;
    disk_location(root, relative);
    // The file must still be there: a file removed meanwhile is an error,
    // not a new empty file.
    FileHandlePool::instance().open(*this, m_file, root, relative, m_lent_read_only, m_lent_unbuffered, false);
    m_lent_back = false;
    m_lent_stamp_current = false;
}

void CFileEntry::lend_back_handle() {
    if (!m_file.is_open()) return;
    m_lent_read_only = m_file.read_only();
    m_lent_unbuffered = m_file.unbuffered();
    note_open_file_stamp();
    m_file.close();
    m_lent_back = true;
}

void CFileEntry::note_open_file_stamp() {
    struct stat st {};
    m_lent_stamp_current = false;
    if (::fstat(m_file.handle(), &st) == 0) note_lent_stamp(st);
}

void CFileEntry::note_lent_stamp(const struct stat& st) {
    // A file removed behind the task's back is looked for by its path.
    m_lent_stamp_current = st.st_nlink > 0 && S_ISREG(st.st_mode);
    if (m_lent_stamp_current) m_lent_stamp = Core_Common::file_stamp_of(st);
}

void CFileEntry::release_handle() {
    if (m_file.is_open()) {
        m_file.close();
        FileHandlePool::instance().closed(*this);
    }
    m_lent_back = false;
}

void CFileEntry::try_fast_allocate(std::uint64_t length) {
    if (!g_fast_allocation) return;
    try {
        m_file.fast_allocate(length);
        m_valid_data_length = m_file.get_length();
    } catch (const std::exception&) {
        // Preallocation is an optimisation; the file works without it.
    }
}

bool CFileEntry::open_for_read() {
    Hold guard(*this);
    const std::wstring path = disk_path();
    if (!options().keep_files && !exists(path)) {
        try {
            create_disk_file(0);
        } catch (const boost::system::system_error&) {
            // Reported below: the file is still missing.
        }
    }
    if (!exists(path)) {
        record_error(Core_Common::last_error_code());
        return false;
    }
    return run_or_close(*this, [this] {
        open_handle(true, unbuffered_io());
        m_valid_data_length = m_file.get_length();
        m_known_length = m_valid_data_length;
        return true;
    });
}

bool CFileEntry::open_for_write() {
    Hold guard(*this);
    if (m_size == 0) {
        const std::wstring path = disk_path();
        if (!exists(path)) {
            try {
                create_disk_file(0);
            } catch (const boost::system::system_error& e) {
                record_error(e.code());
                return false;
            }
            record_stamp(Core_Common::file_stamp_or_zero(to_path(path)));
        }
        return true;
    }
    return run_or_close(*this, [this] {
        open_handle(false, unbuffered_io());
        m_valid_data_length = m_file.get_length();
        // What the file held before it is grown: its data may be verified.
        m_known_length = m_valid_data_length;
        m_file.set_length(m_size);
        // Without preallocation the valid data stays what the file held.
        try_fast_allocate(m_size);
        return true;
    });
}

bool CFileEntry::reopen(bool for_write) {
    Hold guard(*this);
    close();
    m_last_error = {};
    if (skipped_for_holder()) return false;
    const bool opened = for_write && !open_existing_only()
                            ? open_for_write()
                            : open_for_read() || (!open_existing_only() && open_for_write());
    if (opened) m_last_error = {};
    return opened;
}

bool CFileEntry::make_read_only() {
    Hold guard(*this);
    if (skipped_for_holder() || !is_open()) return false;
    if (is_read_only()) return true;
    if (open_for_read()) return true;
    open_for_write();
    return false;
}

void CFileEntry::close() {
    Hold guard(*this);
    if (!is_open()) return;
    // A descriptor the pool took back with the file at its length, and
    // nothing written since, is not opened again only to set that length.
    const bool lent_as_it_stays = m_lent_back && m_lent_stamp_current && m_lent_stamp.size == m_valid_data_length;
    if (!is_read_only() && !options().keep_files && !lent_as_it_stays) {
        try {
            take_handle();
            m_file.set_length(m_valid_data_length);
        } catch (const boost::system::system_error& e) {
            record_error(e.code());
        }
        try_fast_allocate(m_valid_data_length);
    }
    // The descriptor in hand, or what the file looked like when the pool
    // took it back, tells what it looks like now without a walk along its
    // path (thousands of files close at a stop); a file removed meanwhile
    // is looked for by its path: nothing there reads as zeros.
    if (m_file.is_open()) note_open_file_stamp();
    const bool known = m_lent_stamp_current && (m_file.is_open() || m_lent_back);
    release_handle();
    record_stamp(known ? m_lent_stamp : Core_Common::file_stamp_or_zero(to_path(disk_path())));
    m_lent_stamp_current = false;
}

bool CFileEntry::flush(boost::system::error_code& error) {
    Hold guard(*this);
    error = std::exchange(m_write_back_error, {});
    // A file the pool took back holds nothing of ours unless written since
    // the last flush.
    if (m_lent_back && !m_written_since_sync) return !error;
    try {
        if (is_open()) take_handle();
        m_file.flush();
        m_unflushed_bytes = 0;
        m_written_since_sync = false;
    } catch (const boost::system::system_error& e) {
        record_error(e.code());
        error = e.code();
    }
    return !error;
}

bool CFileEntry::flush(boost::system::error_code& error, Core_Common::FileSystemSync& sync) {
    Hold guard(*this);
    if (is_open() && m_written_since_sync) {
        Core_Common::path_t root, relative;
        disk_location(root, relative);
        if (sync.covers(root, relative)) {
            m_unflushed_bytes = 0;
            m_written_since_sync = false;
        }
    }
    // A background write-out's failure is still told, and a descriptor
    // held is synced (its data is already on disk when covered).
    return flush(error);
}

bool CFileEntry::holds_unsynced_data() const {
    const auto guard = hold();
    return is_open() && m_written_since_sync;
}

void CFileEntry::flush_written(std::uint64_t threshold) {
    int handle = -1;
    {
        Hold guard(*this);
        if (m_unflushed_bytes < threshold || !m_file.is_open()) return;
        // A handle of its own: the file may be closed or reopened while the
        // flush runs without the lock.
        handle = m_file.duplicate_handle();
        if (handle == -1) return;
        m_unflushed_bytes = 0;
    }
    if (const int error = Core_Common::file_t::write_back_and_close(handle)) {
        // The error is reported once per open file: kept here, the file's
        // own flush would no longer see it.
        Hold guard(*this);
        record_error(boost::system::error_code(error, boost::system::system_category()));
        m_write_back_error = m_last_error;
    }
}

void CFileEntry::cut_to_size() {
    std::uint64_t size = 0;
    if (!file_size(disk_path(), size) || size <= m_size) return;
    try {
        open_handle(false, false);
        m_file.set_length(m_size);
        m_valid_data_length = m_file.get_length();
    } catch (const boost::system::system_error& e) {
        record_error(e.code());
    }
    release_handle();
}

void CFileEntry::truncate_to_size() {
    Hold guard(*this);
    close();
    cut_to_size();
}

bool CFileEntry::finish(boost::system::error_code& error) {
    Core_Common::FolderBeneath folder;
    return finish(error, folder);
}

bool CFileEntry::finish(boost::system::error_code& error, Core_Common::FolderBeneath& folder) {
    Hold guard(*this);
    error = {};
    if (!all_present()) return false;
    finish_on_disk(error, folder);
    return !error;
}

void CFileEntry::finish_on_disk(boost::system::error_code& error) {
    Core_Common::FolderBeneath folder;
    finish_on_disk(error, folder);
}

void CFileEntry::finish_on_disk(boost::system::error_code& error, Core_Common::FolderBeneath& folder) {
    Hold guard(*this);
    error = {};
    // An empty file never carries the suffix: opening makes it.
    if (m_size == 0) return;
    const bool was_open = is_open();
    // A descriptor the pool took back is not opened again only to be
    // closed: every byte of a complete file is written, so the length its
    // close would set is the size at least, and a longer file is cut below.
    if (m_file.is_open()) {
        close();
    } else {
        m_lent_back = false;
    }
    // Looked at through a descriptor of its folder opened beneath the save
    // folder, right before the rename: only a regular file that is there
    // with all its bytes takes the final name. A file removed or cut behind
    // the task's back is no finished file, and a link swapped in for it or
    // for a folder on the way is never followed.
    Core_Common::path_t root, relative;
    disk_location(root, relative);
    std::string name;
    struct stat st {};
    int looked = folder.hold_parent(root, relative, name);
    if (looked == 0) looked = folder.look(name, st);
    if (looked == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > m_size) {
        cut_to_size();
        looked = folder.look(name, st);
    }
    // What the file looks like once closed, kept in the detail file (the
    // rename keeps its modification time); nothing there reads as zeros.
    if (was_open) {
        record_stamp(looked == 0 && S_ISREG(st.st_mode) ? Core_Common::file_stamp_of(st) : Core_Common::file_stamp_t{});
    }
    if (looked == ENOENT || looked == ENOTDIR || (looked == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))) {
        error = disk_fault_error(disk_fault_file_removed);
    } else if (looked != 0) {
        error = Core_Common::system_error_code(looked);
    } else if (S_ISLNK(st.st_mode)) {
        error = Core_Common::system_error_code(ELOOP);
    } else if (static_cast<std::uint64_t>(st.st_size) < m_size) {
        error = disk_fault_error(disk_fault_file_shortened);
    } else if (m_unfinished) {
        // A file already under the final name is never replaced: it is not
        // the task's, and the user is told.
        // What was just looked at is passed on: the rename refuses a link
        // or anything but a regular file on it without a second look.
        const int renamed =
            folder.rename_file(name, st, name.substr(0, name.size() - std::wcslen(unfinished_suffix)));
        if (renamed == 0) {
            m_unfinished = false;
        } else if (renamed == EEXIST || renamed == ENOTEMPTY || renamed == EISDIR) {
            error = disk_fault_error(disk_fault_name_taken);
        } else {
            error = Core_Common::system_error_code(renamed);
        }
    }
    if (error) {
        record_error(error);
        return;
    }
    if (!was_open) return;
    // Open again read-only the way the pool lends a descriptor back: the
    // next read takes one, so finishing thousands of files opens none.
    m_last_error = {};
    m_valid_data_length = static_cast<std::uint64_t>(st.st_size);
    m_known_length = m_valid_data_length;
    m_lent_read_only = true;
    m_lent_unbuffered = unbuffered_io();
    m_lent_back = true;
    note_lent_stamp(st);
}

void CFileEntry::clear_data() {
    Hold guard(*this);
    const bool was_open = is_open();
    close();
    const std::wstring path = disk_path();
    std::uint64_t length = 0;
    file_size(path, length);
    remove_data_file(m_save_folder, path);
    try {
        create_disk_file(length);
    } catch (const boost::system::system_error& e) {
        record_error(e.code());
    }
    if (was_open) reopen();
}

bool CFileEntry::read(char* buffer, std::uint64_t offset, std::uint32_t length, bool verify) {
    Hold guard(*this);
    return read_locked(buffer, offset, length, verify);
}

bool CFileEntry::read_locked(char* buffer, std::uint64_t offset, std::uint32_t length, bool verify) {
    const std::uint64_t end = offset + length;
    // The padding after the file reads as zeros. A range reaching past the
    // span counts as padding too, rather than failing on the disk.
    if (m_span != m_size && end > m_size) {
        if (offset >= m_size) {
            std::memset(buffer, 0, length);
            return true;
        }
        const auto inside = static_cast<std::uint32_t>(m_size - offset);
        std::memset(buffer + inside, 0, length - inside);
        return read_locked(buffer, offset, inside, verify);
    }
    if (skipped_for_holder() || length == 0) return true;
    if (!is_open()) return false;
    try {
        take_handle();
        std::uint64_t file_length = 0;
        if (changed_behind_us(file_length)) return false;
        // Reads past the data the file holds fail without closing it.
        if (end > file_length || end > m_valid_data_length) {
            record_error(Core_Common::last_error_code());
            return false;
        }
        m_file.read_at(offset, buffer, length, false);
        if (verify) {
            bool same = false;
            for (int round = 0; round < verify_rounds && !same; ++round) {
                same = m_file.read_at(offset, buffer, length, true);
                if (!same) m_file.read_at(offset, buffer, length, false);
            }
            if (!same) return false;
        }
        if (files_encrypted()) Core_Common::xor_with_file_key(buffer, length, static_cast<std::uint32_t>(offset));
        return true;
    } catch (const boost::system::system_error& e) {
        record_error(e.code());
    } catch (const Core_Common::disk_io_error&) {
        record_error(Core_Common::last_error_code());
        return false;
    } catch (const std::exception&) {
        record_error(Core_Common::last_error_code());
    }
    release_handle();
    return false;
}

bool CFileEntry::write(const char* data, std::uint64_t offset, std::uint32_t length, bool verify) {
    Hold guard(*this);
    return write_locked(data, offset, length, verify);
}

bool CFileEntry::write_locked(const char* data, std::uint64_t offset, std::uint32_t length, bool verify) {
    const std::uint64_t end = offset + length;
    if (m_span != m_size && end > m_size) {
        if (offset >= m_size) return true;
        return write_locked(data, offset, static_cast<std::uint32_t>(m_size - offset), verify);
    }
    if (skipped_for_holder() || length == 0) return true;
    if (!is_open()) return false;
    if (is_read_only()) {
        set_open_existing_only(false);
        if (!open_for_write()) return false;
    }
    return run_or_close(*this, [&] {
        take_handle();
        std::uint64_t file_length = 0;
        if (changed_behind_us(file_length)) return false;
        if (file_length < m_size && m_size - file_length < grow_to_size_within) {
            m_file.set_length(m_size);
            m_valid_data_length = m_size;
            file_length = m_size;
        }
        if (file_length < end) {
            m_file.set_length(end);
            m_valid_data_length = end;
        }
        if (m_valid_data_length < end) m_valid_data_length = end;

        std::vector<char> scrambled;
        const char* out = data;
        if (files_encrypted()) {
            scrambled.assign(data, data + length);
            Core_Common::xor_with_file_key(scrambled.data(), length, static_cast<std::uint32_t>(offset));
            out = scrambled.data();
        }
        m_file.write_at(offset, out, length);
        m_known_length = std::max(m_known_length, end);
        m_unflushed_bytes += length;
        m_written_since_sync = true;
        if (verify || options().disk.verify_writes) {
            bool same = false;
            for (int round = 0; round < verify_rounds && !same; ++round) {
                // The comparing read leaves the buffer untouched.
                same = m_file.read_at(offset, const_cast<char*>(out), length, true);
                if (!same) m_file.write_at(offset, out, length);
            }
            if (!same) return false;
        }
        return true;
    });
}

bool CFileEntry::changed_behind_us(std::uint64_t& length) {
    struct stat st {};
    if (::fstat(m_file.handle(), &st) != 0) {
        record_error(Core_Common::last_error_code());
        release_handle();
        return true;
    }
    length = static_cast<std::uint64_t>(st.st_size);
    disk_fault_reason_enum reason = disk_fault_other;
    if (st.st_nlink == 0) {
        reason = disk_fault_file_removed;
    } else if (length < m_known_length) {
        reason = disk_fault_file_shortened;
    } else {
        return false;
    }
    // Writing on would put data into a file nobody sees, or around a hole
    // where verified data was.
    record_error(disk_fault_error(reason));
    release_handle();
    return true;
}

bool CFileEntry::last_write_stamp(Core_Common::file_stamp_t& out) {
    if (!is_open()) {
        out = Core_Common::file_stamp_or_zero(to_path(disk_path()));
        return true;
    }
    out = {m_last_disk_size, m_last_write_time, m_last_write_nanoseconds};
    return m_last_stamp_full;
}

void CFileEntry::record_stamp(const Core_Common::file_stamp_t& stamp) {
    Hold guard(*this);
    m_last_write_time = stamp.seconds;
    m_last_write_nanoseconds = stamp.nanoseconds;
    m_last_disk_size = stamp.size;
    m_last_stamp_full = true;
}

void CFileEntry::record_write_seconds(std::int64_t seconds) {
    Hold guard(*this);
    m_last_write_time = seconds;
}

void CFileEntry::set_last_error(const boost::system::error_code& error) {
    Hold guard(*this);
    record_error(error);
}

void CFileEntry::clear_last_error() {
    m_error_clear_asked = true;
    {
        std::lock_guard<Core_Common::ShortHoldMutex> guard(m_shown_lock);
        m_shown.last_error = {};
    }
    if (!try_lock()) return;
    m_error_clear_asked = false;
    m_last_error = {};
    unlock();
}

void CFileEntry::lock() {
    if (!m_lock.try_lock()) {
        Core_Common::note_blocking_call("CFileEntry::hold");
        m_lock.lock();
    }
    if (m_hold_depth++ == 0) take_requests();
}

bool CFileEntry::try_lock() {
    if (!m_lock.try_lock()) return false;
    if (m_hold_depth++ == 0) take_requests();
    return true;
}

void CFileEntry::unlock() {
    if (--m_hold_depth == 0) publish();
    m_lock.unlock();
}

void CFileEntry::record_error(const boost::system::error_code& error) {
    m_last_error = error;
    if (error) ++m_errors_met;
}

void CFileEntry::take_requests() {
    m_held_priority = m_priority.load();
    if (m_error_clear_asked.exchange(false)) m_last_error = {};
    m_errors_met_when_taken = m_errors_met;
}

void CFileEntry::publish() {
    std::lock_guard<Core_Common::ShortHoldMutex> guard(m_shown_lock);
    // A clear asked for after this holder took the lock ends an error met
    // before, never one this holder's own work met meanwhile: that failure
    // is newer than the clear, and its fault is still to be told.
    if (m_error_clear_asked.exchange(false) && m_errors_met == m_errors_met_when_taken) m_last_error = {};
    m_shown.open = is_open();
    m_shown.read_only = is_read_only();
    m_shown.last_error = m_last_error;
    m_shown.open_stamp = {m_last_disk_size, m_last_write_time, m_last_write_nanoseconds};
    m_shown.open_stamp_full = m_last_stamp_full;
}

CFileEntry::shown_state_t CFileEntry::shown_state() const {
    std::lock_guard<Core_Common::ShortHoldMutex> guard(m_shown_lock);
    return m_shown;
}

bool CFileEntry::close_unless_busy() {
    if (!try_lock()) return false;
    close();
    unlock();
    return true;
}

bool CFileEntry::changed_on_disk() {
    Core_Common::file_stamp_t now;
    last_write_stamp(now);
    return stamp_differs(now);
}

bool CFileEntry::stamp_differs(const Core_Common::file_stamp_t& now) const {
    if (now.seconds != m_last_write_time) return true;
    return m_last_stamp_full && (now.nanoseconds != m_last_write_nanoseconds || now.size != m_last_disk_size);
}

std::uint16_t CFileEntry::progress_permille() const {
    if (m_size > 0) {
        const std::uint64_t present = bytes_present();
        if (present >= m_size) return 1000;
        return static_cast<std::uint16_t>(present * 1000 / m_size);
    }
    return exists(disk_path()) ? 1000 : 0;
}

}  // namespace Core_BitTorrent
