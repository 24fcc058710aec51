#pragma once
// Syncs the file systems that many files lie on once each, instead of each
// file on its own: finishing a download of thousands of small files would
// otherwise wait for one journal commit per file. A file is looked at
// beneath its root through the folder held (FolderBeneath); the first file
// met on a file system has the whole file system synced (syncfs), and the
// later ones on it need nothing more. A file that lies on another file
// system than its folder (a file mounted there), that cannot be looked at,
// or whose file system failed to sync is left to the caller's own sync of
// that file, which also names the file an error belongs to. Owned by one
// loop on one thread.
#include "core/common/folder_beneath.h"
#include "core/common/path.h"

#include <sys/types.h>

#include <vector>

namespace Core_Common {

class FileSystemSync {
public:
    // Whether the data written to the regular file at `relative` below
    // `root` is on disk through a sync of its file system, made now for
    // the first file on it; false: the caller syncs the file itself.
    bool covers(const path_t& root, const path_t& relative);

private:
    FolderBeneath folder_;
    std::vector<dev_t> synced_;
    std::vector<dev_t> failed_;  // their files are synced one by one
};

}  // namespace Core_Common
