#pragma once
// Opening and making paths below a folder without following links. A
// download's files lie below the folder the user chose; a symbolic link
// that someone placed there (a folder link, a file link, a link under a
// file's unfinished name) must not carry torrent data to a file outside it.
// Every element below the folder is resolved with links refused (openat2
// with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one O_NOFOLLOW step per
// element where the kernel lacks openat2); the folder itself is the user's
// and is taken as it stands. A link met on the way fails with ELOOP, a path
// that climbs out with EXDEV.
//
// Free functions for any thread; errors are errno values.
#include "core/common/path.h"

#include <string>
#include <vector>

struct stat;

namespace Core_Common {

// A descriptor of `relative` below the folder `root`, opened with `flags`
// (O_CREAT takes `mode`), O_CLOEXEC added; -1 with errno on failure.
int open_beneath(const path_t& root, const path_t& relative, int flags, unsigned mode);

// Makes `relative` and its parents below `root` as folders, refusing links
// on the way; true when the whole path is a folder afterwards (errno set
// otherwise). `root` itself must exist.
bool make_directories_beneath(const path_t& root, const path_t& relative);

// What stands at `relative` below `root`, like lstat: a link at the end is
// reported as the link, a link on the way fails with ELOOP. 0 or errno.
int stat_beneath(const path_t& root, const path_t& relative, struct stat& st);

// Renames the regular file `from` to `to`, both below `root`, never
// replacing what stands at `to` (EEXIST), through descriptors of their
// folders opened beneath `root`: a link swapped in for a folder on the way
// fails with ELOOP instead of leading the rename elsewhere, and so does a
// link standing at `from`. 0 or errno.
int rename_beneath(const path_t& root, const path_t& from, const path_t& to);

// rename_beneath between two folders: `from` below `from_root` becomes `to`
// below `to_root`, never replacing what stands there, through descriptors of
// both parents opened beneath their roots; with folders_too a folder moves
// as a whole (in one step: across file systems EXDEV). A link at `from` or
// on either way fails with ELOOP. 0 or errno.
int move_beneath(const path_t& from_root, const path_t& from, const path_t& to_root, const path_t& to,
                 bool folders_too);

// move_beneath between two folders already open: the name `from_name` in
// the folder `from_dir` becomes `to_name` in `to_dir`, never replacing what
// stands there; a link at `from_name` fails with ELOOP. 0 or errno.
int move_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name, bool folders_too);
// move_at for a caller that has just looked at `from_name` (fstatat without
// following a link) and passes what it saw, `st`: the same refusals of a
// link or anything but a regular file (or folder), without looking again.
int move_looked_at(int from_dir, const std::string& from_name, const struct stat& st, int to_dir,
                   const std::string& to_name, bool folders_too);

// The elements of a path below a folder, in the system's encoding ("."
// dropped); false for a path that names the root or climbs with "..".
bool relative_elements(const path_t& relative, std::vector<std::string>& out);

// Splits a path below a folder into the elements of its folder (none for a
// single element) and its last element's name; false with errno EXDEV for a
// path that names the root or climbs with "..".
bool parent_elements(const path_t& relative, std::vector<std::string>& folder, std::string& name);

// A descriptor of the folder `folder` (elements from parent_elements) below
// `root`, links refused on the way; -1 with errno on failure.
int open_folder_beneath(const path_t& root, const std::vector<std::string>& folder);

// A descriptor of `elements` below the folder `root` (root itself for none),
// opened with `flags` (and O_CLOEXEC), links refused on the way. -1 with
// errno on failure.
int open_elements_beneath(const path_t& root, const std::vector<std::string>& elements, int flags, unsigned mode);

// Removes the file (not a folder) at `relative` below `root` through a
// descriptor of its folder opened beneath `root`; a link there is removed
// itself, never what it points at. 0 or errno.
int remove_beneath(const path_t& root, const path_t& relative);

// Removes the empty folder at `relative` below `root` the same way; a link
// there is never followed (ENOTDIR). 0 or errno.
int remove_folder_beneath(const path_t& root, const path_t& relative);

// Splits `full` into the folder `root` and the part below it; false when
// `full` does not lie below `root`.
bool split_beneath(const path_t& root, const path_t& full, path_t& relative);

}  // namespace Core_Common
