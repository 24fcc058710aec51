#pragma once
// The core's one handle on a disk file: positioned reads and writes at any
// offset, also in unbuffered mode (whole sectors through page-aligned bounce
// blocks, O_DIRECT where the file system takes it), preallocation, and
// errors as boost::system::system_error carrying errno values.
//
// One thread at a time uses a file_t; it has no lock.
#include "core/common/path.h"

#include <cstdint>
#include <exception>
#include <string>

namespace Core_Common {

// "Disk Read Error" / "Disk Write Error": a whole sector came back short
// without the end of the file explaining it. Kept apart from system errors
// so that callers can tell them apart and read the text.
class disk_io_error : public std::exception {
public:
    explicit disk_io_error(const wchar_t* text);
    const wchar_t* text() const noexcept { return text_; }
    const char* what() const noexcept override { return narrow_; }

private:
    const wchar_t* text_;
    const char* narrow_;
};

extern const wchar_t* const disk_read_error_text;
extern const wchar_t* const disk_write_error_text;

class file_t {
public:
    file_t() = default;
    ~file_t();
    file_t(const file_t&) = delete;
    file_t& operator=(const file_t&) = delete;

    // Opens (read-only: an existing file only) or opens-or-creates (read and
    // write) the file. Unbuffered asks for whole-sector transfers; where the
    // sector size is unknown or the file system refuses direct I/O the file
    // is opened buffered. Raises a system error; a failed open leaves the
    // object closed.
    void open(const path_t& path, bool read_only, bool unbuffered);
    // The same without raising: 0, or the errno value of the failure.
    int open_or_error(const path_t& path, bool read_only, bool unbuffered);
    // The same for `relative` below the folder `root`, following no link
    // below it (a link met raises ELOOP; see path_beneath.h); without
    // `create` a read-write open needs an existing file.
    void open_beneath(const path_t& root, const path_t& relative, bool read_only, bool unbuffered,
                      bool create = true);
    // The same without raising: 0, or the errno value of the failure.
    int open_beneath_or_error(const path_t& root, const path_t& relative, bool read_only, bool unbuffered,
                              bool create);
    void close();

    // One transfer at the current position. read may return fewer bytes than
    // asked; write completes the count or raises. A count of 0 makes no call.
    std::uint32_t read(void* buffer, std::uint32_t count);
    std::uint32_t write(const void* data, std::uint32_t count);
    // Moves the current position to the end of the file.
    void seek_to_end();

    // Writes the system's buffers of the file to the disk; nothing when closed.
    void flush();
    // A second handle on the open file, for a flush that runs while this one
    // may be closed or reopened; -1 when closed or when none could be made.
    int duplicate_handle() const;
    // Writes a handle from duplicate_handle out in the background and
    // closes it: waits until the write-out started by the previous call on
    // the file is done, starts writing out what was written since, and does
    // not wait for that. So the disk works while the caller goes on writing,
    // and at most two calls' worth of data is unwritten at a time. The
    // system's error code when the write-out failed, else 0; the file's own
    // flush still makes the data durable.
    static int write_back_and_close(int handle);
    // Sets the end of the file (rounded up to whole sectors when unbuffered)
    // and leaves the position there.
    void set_length(std::uint64_t length);
    std::uint64_t get_length() const;
    // Allocates the first length bytes (zeroed extents) without writing
    // them; raises when the file system cannot.
    void fast_allocate(std::uint64_t length);

    // Reads size bytes at offset into buffer, or with verify compares them
    // with buffer (left untouched); false only for a verify difference.
    // Raises a system error, or disk_io_error for a short sector.
    bool read_at(std::uint64_t offset, void* buffer, std::uint32_t size, bool verify);
    // Writes size bytes at offset; true when it returns. An unbuffered write
    // that ends in a partial sector past the end extends the file with zeros
    // to the sector boundary.
    bool write_at(std::uint64_t offset, const void* data, std::uint32_t size);

    std::uint64_t round_up_to_sector(std::uint64_t value) const;
    std::uint64_t round_down_to_sector(std::uint64_t value) const;

    int handle() const { return handle_; }
    bool is_open() const { return handle_ != -1; }
    bool read_only() const { return read_only_; }
    bool unbuffered() const { return unbuffered_; }
    std::uint32_t sector_size() const { return sector_size_; }
    // The file bypasses the page cache (O_DIRECT).
    bool direct_io() const { return direct_io_; }

    // Test seam: a non-zero size makes every unbuffered open use that sector
    // size on an ordinary descriptor, so the sector logic runs on any file
    // system. 0 restores the real alignment.
    static void set_forced_sector_size(std::uint32_t size);

private:
    static int open_flags(bool read_only, bool create);
    // Takes the new descriptor and sets up its transfer mode.
    void adopt(int fd, bool read_only, bool unbuffered);
    std::uint64_t pread_full(std::uint64_t offset, void* buffer, std::uint64_t count) const;
    void pwrite_full(std::uint64_t offset, const void* data, std::uint64_t count);
    void read_sector(std::uint64_t start, char* block, bool end_may_be_short, const wchar_t* error) const;
    bool read_at_buffered(std::uint64_t offset, char* buffer, std::uint32_t size, bool verify);
    bool read_at_unbuffered(std::uint64_t offset, char* buffer, std::uint32_t size, bool verify);
    void write_at_unbuffered(std::uint64_t offset, const char* data, std::uint32_t size);
    void write_partial_sector(std::uint64_t start, std::uint32_t at, const char* data, std::uint32_t count);

    int handle_ = -1;
    bool read_only_ = true;
    bool unbuffered_ = false;
    bool direct_io_ = false;
    std::uint32_t sector_size_ = 0;
};

// The direct-I/O alignment of the file at path (the forced size when one is
// set), 0 when unknown.
std::uint32_t get_sector_size(const path_t& path);

}  // namespace Core_Common
