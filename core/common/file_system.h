#pragma once
// Whole-file and folder helpers. None of them raises: each answers with a
// bool (or a value with a fallback), and where a caller reports the cause,
// errno holds it (ENOENT when a path is not the regular file asked for).
#include "core/common/path.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct stat;

namespace Core_Common {

// A directory, also through a symbolic link; false on any error.
bool is_directory(const path_t& p);
bool is_regular_file(const path_t& p);

// True when it already is a directory; else creates that one level. A
// file standing under the name fails with ENOTDIR, a link that leads
// nowhere with the reason its target cannot be reached.
bool make_directory(const path_t& p);
// Creates the missing parents first; true for an empty path. On failure
// errno holds the reason of the first level that could not be made.
bool make_directories(const path_t& p);
// Removes an empty directory; true when p is no directory.
bool remove_directory(const path_t& p);
// Removes a regular file; true when there is no such file.
bool remove_file(const path_t& p);

// Moves from to to, replacing an existing file at to; fails across file
// systems.
bool rename_path(const path_t& from, const path_t& to);
// The same, but fails (EEXIST) when to exists.
bool rename_path_no_replace(const path_t& from, const path_t& to);
// Removes destination, then copies source there (contents, mode and
// modification time); false when destination cannot be removed or the copy
// fails (a partial copy is removed).
bool copy_file_over(const path_t& destination, const path_t& source);
// Told the bytes copied so far: before the first piece of a copy and after
// every piece; false stops the copy.
using copy_progress_fn = std::function<bool(std::uint64_t copied)>;
// Copies source to destination, which must not exist yet (EEXIST; a symbolic
// link standing there counts as existing), in pieces of at most
// copy_piece_bytes, and syncs the copy to disk before it answers, so the
// source may be removed at once. A stop asked by progress fails with
// ECANCELED; a source that ends before the size it had when opened fails
// with EIO. The partial copy is removed on every failure.
constexpr std::uint64_t copy_piece_bytes = 1u << 20;
bool copy_file_new(const path_t& destination, const path_t& source, const copy_progress_fn& progress);
// copy_file_new between two folders, every path below them resolved with
// links refused (path_beneath.h): `from` below `from_root` is copied to the
// new file `to` below `to_root`, whose folder must exist.
bool copy_file_new_beneath(const path_t& to_root, const path_t& to, const path_t& from_root, const path_t& from,
                           const copy_progress_fn& progress);
// The regular files directly inside folder, in the order the system lists
// them, as folder joined with the name. A name holding a backslash is left
// out: it would read as a path of several elements.
bool list_files(const path_t& folder, std::vector<path_t>& out);

// The whole regular file; false (out untouched) when it is missing or reads
// short.
bool read_file(const path_t& p, std::vector<char>& out);
// Appends, or replaces the file: the data goes to a temporary file in the
// same folder, is synced and renamed over the old one, so a failure or a
// crash leaves either the old or the new contents.
bool write_file(const path_t& p, bool append, const std::string& data);

bool get_file_size(const path_t& p, std::uint64_t& out);
std::uint64_t file_size_or_zero(const path_t& p);
// Last modification, seconds since 1970-01-01 UTC.
bool get_modified_time(const path_t& p, std::int64_t& out);
std::int64_t modified_time_or_zero(const path_t& p);

// A regular file's length and last modification to the nanosecond: two
// looks that differ in either mean the file was written in between, also
// within one second and also when the writer kept its length.
struct file_stamp_t {
    std::uint64_t size = 0;
    std::int64_t seconds = 0;  // since 1970-01-01 UTC
    std::uint32_t nanoseconds = 0;
    bool operator==(const file_stamp_t&) const = default;
};
bool get_file_stamp(const path_t& p, file_stamp_t& out);
// The stamp of what a stat call found.
file_stamp_t file_stamp_of(const struct stat& st);
// All zero when p is no regular file.
file_stamp_t file_stamp_or_zero(const path_t& p);
// The bytes the volume holds for a regular file (its allocated blocks, a
// preallocated file's whole length, a sparse one's written parts); 0 for
// anything else.
std::uint64_t allocated_size_or_zero(const path_t& p);
// Read-only means the owner may not write.
bool set_read_only(const path_t& p, bool read_only);
bool is_read_only(const path_t& p);

// '"' -> '\'', '<' -> '[', '>' -> ']', '/', '\', ':', '*', '?', '|' -> '_'.
void make_safe_file_name(std::wstring& name);
// The longest name component the system takes, in bytes of its UTF-8 form.
constexpr std::size_t max_file_name_bytes = 255;
// A name component that fits in max_bytes on disk: a longer one loses
// characters from the end of its stem, keeping the extension (or from its
// end when the extension alone is too long). A caller that appends a suffix
// to the name later (".qm!", ".piece_part.qm!") passes the room left for it.
std::wstring shorten_file_name(const std::wstring& name, std::size_t max_bytes = max_file_name_bytes);
// The text as the desktop's programs take it (no prefix to remove here).
std::wstring path_for_shell(const std::wstring& text);

enum file_type_enum {
    file_type_video = 0,
    file_type_audio = 1,
    file_type_image = 2,
    file_type_executable = 3,
    file_type_archive = 4,
    file_type_disc_image = 5,
    file_type_other = 6,
};

// ext is lower case with its dot.
file_type_enum file_type_from_extension(const std::wstring& ext);
file_type_enum get_file_type(const path_t& p);

}  // namespace Core_Common
