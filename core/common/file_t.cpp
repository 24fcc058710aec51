/*
 * Reads and writes a file at arbitrary offsets, either through the page cache or in whole sectors
 * with direct I/O where the file system allows it. The opening calls end in adopt, which settles
 * the mode and sector_size_ for the life of the handle; read_at and write_at then pick the
 * buffered or the sector path from that. The sector path splits a range into a partial head, whole
 * middle sectors and a partial tail, with bounce blocks for whatever is not aligned. The
 * sequential read and write use the file position, which the positioned calls leave alone.
 */
#include "core/common/file_t.h"

#include "core/common/owner_thread_waits.h"
#include "core/common/path_beneath.h"
#include "core/common/pool_block.h"
#include "core/common/system_errors.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Core_Common {

const wchar_t* const disk_read_error_text = L"Disk Read Error";
const wchar_t* const disk_write_error_text = L"Disk Write Error";

// Compares pointers, not characters: only disk_write_error_text itself selects the write text, and
// any other pointer gets the read text.
disk_io_error::disk_io_error(const wchar_t* text)
    : text_(text), narrow_(text == disk_write_error_text ? "Disk Write Error" : "Disk Read Error") {}

namespace {

// Zero means nothing is forced. It is shared by the whole process and read when a file is opened,
// so files already open keep the size they got.
std::atomic<std::uint32_t> forced_sector_size{0};

const char* const read_tag = "file_t::read()";
const char* const write_tag = "file_t::write()";

// v & (v - 1) clears the lowest set bit: 4096 gives 0, 6144 leaves 4096. Zero would pass that
// test, so it is excluded first.
bool is_power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Offset and memory alignment for direct I/O of an open file or a path,
// the larger of the two, or 0 when the file system does not say.
std::uint32_t dio_alignment(int dirfd, const char* name, int flags) {
    struct statx st {};
    if (::statx(dirfd, name, flags, STATX_DIOALIGN, &st) != 0) return 0;
    // statx can succeed without filling in these fields, so the mask is checked as well; a zero
    // offset alignment means the file takes no direct I/O.
    if (!(st.stx_mask & STATX_DIOALIGN) || st.stx_dio_offset_align == 0) return 0;
    // For powers of two, a multiple of the larger is also one of the smaller: offset 512 and
    // memory 4 give 512, which serves both.
    const std::uint32_t s = std::max(st.stx_dio_offset_align, st.stx_dio_mem_align);
    // Bounce blocks are page-aligned; a larger demand cannot be met.
    if (!is_power_of_two(s) || s > pool_block::required_page_size) return 0;
    return s;
}

bool aligned(const void* p, std::uint32_t s) { return reinterpret_cast<std::uintptr_t>(p) % s == 0; }

// Copies n bytes into the caller's buffer, or with verify compares them;
// false on a difference.
bool deliver(const char* from, char* to, std::size_t n, bool verify) {
    // With verify, to holds the expected bytes and is only read.
    if (verify) return std::memcmp(from, to, n) == 0;
    std::memcpy(to, from, n);
    return true;
}

}  // namespace

void file_t::set_forced_sector_size(std::uint32_t size) { forced_sector_size = size; }

std::uint32_t get_sector_size(const path_t& path) {
    if (const std::uint32_t forced = forced_sector_size) return forced;
    return dio_alignment(AT_FDCWD, path_to_system(path).c_str(), 0);
}

file_t::~file_t() { close(); }

// A read-only open ignores create, so a missing file fails with ENOENT instead of appearing empty.
int file_t::open_flags(bool read_only, bool create) {
    if (read_only) return O_CLOEXEC | O_RDONLY;
    return O_CLOEXEC | O_RDWR | (create ? O_CREAT : 0);
}

void file_t::open(const path_t& path, bool read_only, bool unbuffered) {
    if (const int error = open_or_error(path, read_only, unbuffered)) throw_system_error(error);
}

// Closes the file held so far before trying the new one, so after a failure the object is closed,
// not still on the old file. Returns 0 or the errno value.
int file_t::open_or_error(const path_t& path, bool read_only, bool unbuffered) {
    note_blocking_call("file_t::open");
    // Preallocation needs no privilege here, so there is no privilege step.
    close();
    int fd;
    do {
        fd = ::open(path_to_system(path).c_str(), open_flags(read_only, true), 0666);
    } while (fd == -1 && errno == EINTR);
    if (fd == -1) return errno;
    adopt(fd, read_only, unbuffered);
    return 0;
}

void file_t::open_beneath(const path_t& root, const path_t& relative, bool read_only, bool unbuffered,
                          bool create) {
    if (const int error = open_beneath_or_error(root, relative, read_only, unbuffered, create))
        throw_system_error(error);
}

int file_t::open_beneath_or_error(const path_t& root, const path_t& relative, bool read_only, bool unbuffered,
                                  bool create) {
    note_blocking_call("file_t::open_beneath");
    close();
    // The qualified name picks the namespace's free function; unqualified, it would find the
    // member of the same name.
    const int fd = Core_Common::open_beneath(root, relative, open_flags(read_only, create), 0666);
    if (fd == -1) return errno;
    adopt(fd, read_only, unbuffered);
    return 0;
}

// Takes ownership of fd, which close() later releases, and resets every mode field so nothing
// carries over from an earlier file.
void file_t::adopt(int fd, bool read_only, bool unbuffered) {
    read_only_ = read_only;
    unbuffered_ = unbuffered;
    direct_io_ = false;
    sector_size_ = 0;
    if (unbuffered_) {
        // A forced size turns on the sector path without O_DIRECT: direct_io_ stays false and the
        // transfers still pass through the page cache.
        if (const std::uint32_t forced = forced_sector_size) {
            sector_size_ = forced;
        } else {
            sector_size_ = dio_alignment(fd, "", AT_EMPTY_PATH);
            // F_SETFL replaces the status flags, so the current ones are fetched first and
            // O_DIRECT is added to them.
            const int fl = sector_size_ ? ::fcntl(fd, F_GETFL) : -1;
            direct_io_ = fl != -1 && ::fcntl(fd, F_SETFL, fl | O_DIRECT) == 0;
            if (!direct_io_) sector_size_ = 0;  // tmpfs and others refuse: buffered
        }
        // From here on unbuffered_ implies a nonzero sector_size_, which the divisions in the
        // unbuffered read and write rely on.
        if (sector_size_ == 0) unbuffered_ = false;
        else ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    handle_ = fd;
}

void file_t::close() {
    if (handle_ != -1) ::close(handle_);
    // Marks the object closed, so a second close() or the destructor does not close a descriptor
    // number reused elsewhere.
    handle_ = -1;
}

// One successful system call, not a loop: the result may be less than count, and 0 for a nonzero
// count means end of file.
std::uint32_t file_t::read(void* buffer, std::uint32_t count) {
    note_blocking_call("file_t::read");
    if (count == 0) return 0;
    ssize_t n;
    do {
        n = ::read(handle_, buffer, count);
    } while (n == -1 && errno == EINTR);
    if (n == -1) throw_last_error();
    return static_cast<std::uint32_t>(n);
}

std::uint32_t file_t::write(const void* data, std::uint32_t count) {
    note_blocking_call("file_t::write");
    if (count == 0) return 0;
    const char* p = static_cast<const char*>(data);
    std::uint32_t done = 0;
    while (done < count) {
        const ssize_t n = ::write(handle_, p + done, count - done);
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) throw_last_error();
        // A write that makes no progress and reports no error would loop forever, so it is raised
        // as a full disk.
        if (n == 0) throw_system_error(ENOSPC);
        done += static_cast<std::uint32_t>(n);
    }
    return done;
}

void file_t::seek_to_end() {
    if (::lseek(handle_, 0, SEEK_END) == -1) throw_last_error();
}

void file_t::flush() {
    note_blocking_call("file_t::flush");
    if (handle_ != -1 && ::fdatasync(handle_) != 0) throw_last_error();
}

// The duplicate shares file position and status flags with handle_, but must be closed on its own,
// as write_back_and_close does; it stays usable after close().
int file_t::duplicate_handle() const {
    return handle_ == -1 ? -1 : ::fcntl(handle_, F_DUPFD_CLOEXEC, 0);
}

int file_t::write_back_and_close(int handle) {
    note_blocking_call("file_t::write_back_and_close");
    // Offset 0 with length 0 covers the whole file. The call waits for write-out already under way
    // and starts the rest without waiting for it; it commits no metadata, so it does not replace
    // flush(). The error is saved before close can change errno.
    const int error =
        ::sync_file_range(handle, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE) == 0 ? 0 : errno;
    ::close(handle);
    return error;
}

void file_t::set_length(std::uint64_t length) {
    note_blocking_call("file_t::set_length");
    // The file can end up longer than asked: 5000 with 4096-byte sectors becomes 8192.
    if (unbuffered_) length = round_up_to_sector(length);
    if (::ftruncate(handle_, static_cast<off_t>(length)) != 0) throw_last_error();
    // ftruncate does not move the file position; this puts it at the new end, where a following
    // write() continues.
    if (::lseek(handle_, static_cast<off_t>(length), SEEK_SET) == -1) throw_last_error();
}

std::uint64_t file_t::get_length() const {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) throw_last_error();
    return static_cast<std::uint64_t>(st.st_size);
}

void file_t::fast_allocate(std::uint64_t length) {
    note_blocking_call("file_t::fast_allocate");
    if (unbuffered_) length = round_up_to_sector(length);
    // fallocate rejects a zero length with EINVAL, so this case is answered without it.
    if (length == 0) {
        get_length();  // still fails on a closed file
        return;
    }
    int rc;
    do {
        // Mode 0 reserves the blocks and extends a shorter file; it never shrinks a file or
        // changes data already there.
        rc = ::fallocate(handle_, 0, 0, static_cast<off_t>(length));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) throw_last_error();
}

std::uint64_t file_t::round_up_to_sector(std::uint64_t value) const {
    if (sector_size_ == 0) return value;
    // With 4096-byte sectors 4097 becomes 8192, while 8192 stays as it is.
    return (value + sector_size_ - 1) / sector_size_ * sector_size_;
}

std::uint64_t file_t::round_down_to_sector(std::uint64_t value) const {
    if (sector_size_ == 0) return value;
    return value / sector_size_ * sector_size_;
}

// Returns less than count only when the file ends first; callers compare the result with count to
// notice that.
std::uint64_t file_t::pread_full(std::uint64_t offset, void* buffer, std::uint64_t count) const {
    char* p = static_cast<char*>(buffer);
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(handle_, p + done, count - done, static_cast<off_t>(offset + done));
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) throw_last_error();
        if (n == 0) break;  // end of file
        done += static_cast<std::uint64_t>(n);
    }
    return done;
}

void file_t::pwrite_full(std::uint64_t offset, const void* data, std::uint64_t count) {
    const char* p = static_cast<const char*>(data);
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(handle_, p + done, count - done, static_cast<off_t>(offset + done));
        if (n == -1 && errno == EINTR) continue;
        if (n == -1) throw_last_error();
        if (n == 0) throw_system_error(ENOSPC);
        done += static_cast<std::uint64_t>(n);
    }
}

// Reads the whole sector at start into block. A short sector raises error,
// unless end_may_be_short and the read stopped exactly at the end of the
// file (the last, partial sector); the rest of block then stays zero.
void file_t::read_sector(std::uint64_t start, char* block, bool end_may_be_short, const wchar_t* error) const {
    const std::uint64_t n = pread_full(start, block, sector_size_);
    if (n == sector_size_) return;
    // With 4096-byte sectors and a 5000-byte file, the sector at 4096 yields 904 bytes, and 4096 +
    // 904 matches the length, so it is accepted.
    if (end_may_be_short && start + n == get_length()) return;
    throw disk_io_error(error);
}

// With verify, buffer holds the expected bytes and is left unchanged: false means they differ from
// the file, while read failures are thrown.
bool file_t::read_at(std::uint64_t offset, void* buffer, std::uint32_t size, bool verify) {
    note_blocking_call("file_t::read_at");
    char* out = static_cast<char*>(buffer);
    if (size == 0) return true;
    return unbuffered_ ? read_at_unbuffered(offset, out, size, verify)
                       : read_at_buffered(offset, out, size, verify);
}

bool file_t::read_at_buffered(std::uint64_t offset, char* buffer, std::uint32_t size, bool verify) {
    std::unique_ptr<char[]> copy;
    char* into = buffer;
    if (verify) {
        copy.reset(new char[size]);
        into = copy.get();
    }
    // Reading past the end is an error of its own: EIO, never a zero code.
    if (pread_full(offset, into, size) != size) throw_system_error(EIO);
    return !verify || std::memcmp(into, buffer, size) == 0;
}

bool file_t::read_at_unbuffered(std::uint64_t offset, char* buffer, std::uint32_t size, bool verify) {
    const std::uint64_t s = sector_size_;
    const std::uint64_t end = offset + size;
    // end - 1 is the last byte wanted; using end would count a range that stops on a sector
    // boundary as reaching into the next sector.
    if (offset / s == (end - 1) / s) {
        pool_block bounce(read_tag, s);
        read_sector(round_down_to_sector(offset), bounce.data, true, disk_read_error_text);
        return deliver(bounce.data + offset % s, buffer, size, verify);
    }
    // With s = 4096, offset 1000 and size 10000, end is 11000: head 3096, middle 4096, tail 2808.
    // The outer % s makes head 0 for an aligned offset. The range touches at least two sectors
    // here, so middle cannot go below zero.
    const std::uint64_t head = (s - offset % s) % s;
    const std::uint64_t middle = round_down_to_sector(end) - offset - head;
    const std::uint64_t tail = end % s;
    if (head > 0) {
        pool_block bounce(read_tag, s);
        // The range goes on into the next sector, so a file that ends within this one is an error.
        read_sector(round_down_to_sector(offset), bounce.data, false, disk_read_error_text);
        if (!deliver(bounce.data + offset % s, buffer, head, verify)) return false;
    }
    if (middle > 0) {
        char* into = buffer + head;
        // Direct I/O needs an aligned memory address too, and verify must not overwrite the
        // expected bytes; otherwise the data is read straight into the caller's buffer.
        if (verify || !aligned(into, sector_size_)) {
            pool_block bounce(read_tag, middle);
            if (pread_full(offset + head, bounce.data, middle) != middle) throw disk_io_error(disk_read_error_text);
            if (!deliver(bounce.data, into, middle, verify)) return false;
        } else if (pread_full(offset + head, into, middle) != middle) {
            throw disk_io_error(disk_read_error_text);
        }
    }
    if (tail > 0) {
        pool_block bounce(read_tag, s);
        read_sector(round_down_to_sector(end), bounce.data, true, disk_read_error_text);
        if (!deliver(bounce.data, buffer + head + middle, tail, verify)) return false;
    }
    return true;
}

// The result is always true; failures are thrown, and pieces written before one stay in the file.
bool file_t::write_at(std::uint64_t offset, const void* data, std::uint32_t size) {
    note_blocking_call("file_t::write_at");
    const char* in = static_cast<const char*>(data);
    if (size == 0) return true;
    if (unbuffered_) write_at_unbuffered(offset, in, size);
    else pwrite_full(offset, in, size);
    return true;
}

// Read-modify-write of the sector at start: count bytes of data go to
// position at; a sector at or past the end of the file starts as zeros.
void file_t::write_partial_sector(std::uint64_t start, std::uint32_t at, const char* data, std::uint32_t count) {
    pool_block bounce(write_tag, sector_size_);
    if (start < get_length()) read_sector(start, bounce.data, true, disk_write_error_text);
    std::memcpy(bounce.data + at, data, count);
    // Writes the full sector, so the file may grow past the data: 10 bytes at the start of an
    // empty file make it one sector long. Nothing here locks, so writes to the same sector must
    // not run at the same time.
    pwrite_full(start, bounce.data, sector_size_);
}

void file_t::write_at_unbuffered(std::uint64_t offset, const char* data, std::uint32_t size) {
    const std::uint64_t s = sector_size_;
    const std::uint64_t end = offset + size;
    if (offset / s == (end - 1) / s) {
        write_partial_sector(round_down_to_sector(offset), offset % s, data, size);
        return;
    }
    // The same split as in read_at_unbuffered; only head and tail need their sector's old
    // contents, since the middle replaces whole sectors.
    const std::uint64_t head = (s - offset % s) % s;
    const std::uint64_t middle = round_down_to_sector(end) - offset - head;
    const std::uint64_t tail = end % s;
    if (head > 0) write_partial_sector(round_down_to_sector(offset), offset % s, data, head);
    if (middle > 0) {
        const char* from = data + head;
        if (aligned(from, sector_size_)) {
            pwrite_full(offset + head, from, middle);
        } else {
            pool_block bounce(write_tag, middle);
            std::memcpy(bounce.data, from, middle);
            pwrite_full(offset + head, bounce.data, middle);
        }
    }
    if (tail > 0) write_partial_sector(round_down_to_sector(end), 0, data + head + middle, tail);
}

}  // namespace Core_Common
