/*
 * Caches one open folder descriptor with the root and element list it was opened for. hold_parent
 * must succeed first; look and rename_file then work relative to that descriptor and return EBADF
 * without one.
 */
#include "core/common/folder_beneath.h"

#include "core/common/path_beneath.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Core_Common {

int FolderBeneath::hold_parent(const path_t& root, const path_t& relative, std::string& name) {
    std::vector<std::string> folder;
    if (!parent_elements(relative, folder, name)) {
        close();
        return errno;
    }
    // Both parts must match: after x/1, a request for x/2 under the same root opens nothing, while
    // y/1 closes x and opens y.
    if (fd_ != -1 && root.text() == root_ && folder == folder_) return 0;
    close();
    fd_ = open_folder_beneath(root, folder);
    if (fd_ == -1) return errno;
    // Recorded only after a successful open, so a failed one leaves no stale match.
    root_ = root.text();
    folder_ = std::move(folder);
    return 0;
}

int FolderBeneath::look(const std::string& name, struct stat& st) const {
    if (fd_ == -1) return EBADF;
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int FolderBeneath::rename_file(const std::string& from, const struct stat& looked, const std::string& to) const {
    if (fd_ == -1) return EBADF;
    return move_looked_at(fd_, from, looked, fd_, to, false);
}

void FolderBeneath::close() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
    root_.clear();
    folder_.clear();
}

}  // namespace Core_Common
