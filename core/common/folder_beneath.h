#pragma once
// One folder below a root folder, held open while a run of files in it is
// looked at and renamed: a loop over thousands of files in a few folders
// opens each folder once (beneath the root, links refused on the way, see
// path_beneath.h) instead of walking the path again for every file and
// step. The folder held is the one opened last; a file in another folder
// closes it and opens that one. Owned by the loop that uses it, on one
// thread; errors are errno values.
#include "core/common/path.h"

#include <string>
#include <vector>

struct stat;

namespace Core_Common {

class FolderBeneath {
public:
    FolderBeneath() = default;
    ~FolderBeneath() { close(); }
    FolderBeneath(const FolderBeneath&) = delete;
    FolderBeneath& operator=(const FolderBeneath&) = delete;

    // Holds the folder of `relative` below `root` (root itself for a single
    // element), keeping the one held when it is that folder; the last
    // element's name goes to `name`. 0 or errno (nothing held then).
    int hold_parent(const path_t& root, const path_t& relative, std::string& name);
    // What stands at `name` in the folder held, like lstat. 0 or errno.
    int look(const std::string& name, struct stat& st) const;
    // Renames the regular file `from`, which look() has just returned as
    // `looked`, to `to` in the folder held, never replacing what stands at
    // `to` (move_looked_at: a link or anything but a regular file is
    // refused on what was looked at). 0 or errno.
    int rename_file(const std::string& from, const struct stat& looked, const std::string& to) const;
    // The descriptor of the folder held, -1 when none.
    int descriptor() const { return fd_; }
    void close();

private:
    int fd_ = -1;
    std::wstring root_;                 // what fd_ was opened for
    std::vector<std::string> folder_;  // its elements below root_
};

}  // namespace Core_Common
