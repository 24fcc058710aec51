/*
 * Opens, creates, moves, inspects and removes entries below a root folder without following links
 * under it. Relative text is first split into elements, which refuses ".." and absolute paths; the
 * root is then opened normally, and the rest is resolved from its descriptor by openat2 or by a
 * walk of single steps. Operations on a name open its parent folder this way and then act on the
 * last name through that descriptor, so the folders on the way are not looked up a second time.
 * Errors travel in errno until the functions that return an int status hand the value back.
 */
#include "core/common/path_beneath.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Core_Common {

namespace {

// Closes a descriptor when it goes out of scope, keeping errno.
struct fd_guard_t {
    // The guard owns the descriptor, and -1 means it holds none. It must not be copied, since both
    // copies would close the same number; std::exchange takes a descriptor out of it.
    int fd = -1;
    ~fd_guard_t() {
        if (fd != -1) {
            // Functions here return -1 while a guard is still to run, and their callers read errno
            // afterwards, so a close must not overwrite it.
            const int saved = errno;
            ::close(fd);
            errno = saved;
        }
    }
};

// openat2 where the kernel has it; ENOSYS (or the older kernel's E2BIG /
// EINVAL for a resolve it does not know) sends callers to the walk.
int openat2_beneath(int dir, const std::string& relative, int flags, unsigned mode) {
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    // The kernel refuses a nonzero mode with EINVAL when the flags create nothing, so the mode is
    // passed only with O_CREAT.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
        fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    } while (fd == -1 && errno == EINTR);
    return static_cast<int>(fd);
#else
    (void)dir, (void)relative, (void)flags, (void)mode;
    errno = ENOSYS;
    return -1;
#endif
}

// Only these two errors lead to the walk; any other, such as ELOOP or EXDEV, is the final answer.
// EPERM is included because system call filters, as used in containers, can answer a call they do
// not know with it.
bool openat2_missing(int error) { return error == ENOSYS || error == EPERM; }

}  // namespace

bool relative_elements(const path_t& relative, std::vector<std::string>& out) {
    std::vector<std::wstring> elements;
    path_elements(relative, elements);
    out.clear();
    for (const std::wstring& e : elements) {
        if (e == L"/" || e == L"\\") return false;
        // Drops both inner dots and the closing "." that path_elements adds for a trailing
        // separator, so "a/b/" gives {a, b}. Empty text and "." succeed with no elements, and
        // callers that need a name must check for that.
        if (e == L".") continue;
        if (e == L"..") return false;
        out.push_back(wide_to_system_name(e));
    }
    return true;
}

namespace {

// One O_NOFOLLOW step per element: every folder on the way opened as a
// folder that is no link, the last element opened with `flags`.
int walk_beneath(int root, const std::vector<std::string>& elements, int flags, unsigned mode) {
    if (elements.empty()) {
        errno = EINVAL;
        return -1;
    }
    fd_guard_t dir;
    // Starts at the caller's descriptor, which the guard never takes over and so never closes. For
    // {a, b, f} the loop opens a in root and b in a, and f is then opened in b.
    int at = root;
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
        const int next = ::openat(at, elements[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next == -1) return -1;
        // The previous folder may be closed only after the next one is open, because the openat
        // above starts from it.
        if (dir.fd != -1) ::close(dir.fd);
        dir.fd = next;
        at = next;
    }
    int fd;
    do {
        fd = ::openat(at, elements.back().c_str(), flags | O_NOFOLLOW, mode);
    } while (fd == -1 && errno == EINTR);
    return fd;
}

std::string joined(const std::vector<std::string>& elements) {
    std::string text;
    for (const std::string& e : elements) {
        // No slash goes before the first element: the text must stay relative, as RESOLVE_BENEATH
        // refuses an absolute path.
        if (!text.empty()) text += '/';
        text += e;
    }
    return text;
}

}  // namespace

int open_elements_beneath(const path_t& root, const std::vector<std::string>& elements, int flags, unsigned mode) {
    fd_guard_t dir;
    // O_NOFOLLOW is left out on purpose of the rule that the root is taken as it stands: a root
    // that is itself a link to a folder is followed.
    dir.fd = ::open(path_to_system(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Covers two cases: a failed open returns -1, and an empty element list returns the root's own
    // descriptor, opened read-only whatever flags says. The exchange keeps the guard from closing
    // what the caller now owns.
    if (dir.fd == -1 || elements.empty()) return std::exchange(dir.fd, -1);
    flags |= O_CLOEXEC;
    const int fd = openat2_beneath(dir.fd, joined(elements), flags, mode);
    if (fd != -1 || !openat2_missing(errno)) return fd;
    return walk_beneath(dir.fd, elements, flags, mode);
}

bool parent_elements(const path_t& relative, std::vector<std::string>& folder, std::string& name) {
    // relative_elements sets no errno, so it is set here. A path without elements fails as well,
    // since the root has no name below itself.
    if (!relative_elements(relative, folder) || folder.empty()) {
        errno = EXDEV;
        return false;
    }
    // "a/b/f" ends as the folder {a, b} and the name "f"; a single "f" leaves the folder empty,
    // which open_folder_beneath answers with the root itself.
    name = std::move(folder.back());
    folder.pop_back();
    return true;
}

int open_folder_beneath(const path_t& root, const std::vector<std::string>& folder) {
    return open_elements_beneath(root, folder, O_RDONLY | O_DIRECTORY, 0);
}

namespace {

// A descriptor of the folder holding the last element of `relative` below
// `root`, the last element's name going to `name`. -1 with errno on failure.
int open_parent_beneath(const path_t& root, const path_t& relative, std::string& name) {
    std::vector<std::string> folder;
    if (!parent_elements(relative, folder, name)) return -1;
    return open_folder_beneath(root, folder);
}

}  // namespace

int stat_beneath(const path_t& root, const path_t& relative, struct stat& st) {
    std::string name;
    fd_guard_t dir;
    dir.fd = open_parent_beneath(root, relative, name);
    if (dir.fd == -1) return errno;
    // The parent was resolved with links refused, and this flag keeps the last name from being
    // followed as well, so st describes a link and not its target.
    return ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int rename_beneath(const path_t& root, const path_t& from, const path_t& to) {
    // Passing false for folders makes a folder at from fail with EISDIR.
    return move_beneath(root, from, root, to, false);
}

int move_beneath(const path_t& from_root, const path_t& from, const path_t& to_root, const path_t& to,
                 bool folders_too) {
    std::string from_name, to_name;
    fd_guard_t from_dir, to_dir;
    from_dir.fd = open_parent_beneath(from_root, from, from_name);
    if (from_dir.fd == -1) return errno;
    // The target's parent must already exist, as nothing here creates it; make_directories_beneath
    // can do so beforehand.
    to_dir.fd = open_parent_beneath(to_root, to, to_name);
    if (to_dir.fd == -1) return errno;
    return move_at(from_dir.fd, from_name, to_dir.fd, to_name, folders_too);
}

int move_at(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name, bool folders_too) {
    struct stat st {};
    if (::fstatat(from_dir, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return move_looked_at(from_dir, from_name, st, to_dir, to_name, folders_too);
}

int move_looked_at(int from_dir, const std::string& from_name, const struct stat& st, int to_dir,
                   const std::string& to_name, bool folders_too) {
    // Links are tested first to get their own error. Everything else that is not a regular file,
    // or a folder when those are allowed, gets EISDIR, including pipes and devices.
    if (S_ISLNK(st.st_mode)) return ELOOP;
    const bool folder = folders_too && S_ISDIR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !folder) return EISDIR;
    if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // The fallback is for files only, because a folder cannot be hard linked. Other errors, such
    // as EEXIST for an occupied target, are returned as they are.
    if (folder || (errno != EINVAL && errno != ENOSYS)) return errno;
    // The file system cannot rename without replacing: a hard link fails on
    // an existing target, and the old name goes once the new one stands.
    if (::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) != 0) return errno;
    // If the old name cannot be removed, the new one is taken away again, so that a failed move
    // does not leave the file under two names. The error is saved first because the second
    // unlinkat may change errno.
    if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) {
        const int error = errno;
        ::unlinkat(to_dir, to_name.c_str(), 0);
        return error;
    }
    return 0;
}

namespace {

// unlinkat of the last element of `relative` in its folder opened beneath
// `root`: `flags` 0 for a file, AT_REMOVEDIR for an empty folder.
int unlink_beneath(const path_t& root, const path_t& relative, int flags) {
    std::string name;
    fd_guard_t dir;
    dir.fd = open_parent_beneath(root, relative, name);
    if (dir.fd == -1) return errno;
    return ::unlinkat(dir.fd, name.c_str(), flags) == 0 ? 0 : errno;
}

}  // namespace

int remove_beneath(const path_t& root, const path_t& relative) { return unlink_beneath(root, relative, 0); }

int remove_folder_beneath(const path_t& root, const path_t& relative) {
    return unlink_beneath(root, relative, AT_REMOVEDIR);
}

bool split_beneath(const path_t& root, const path_t& full, path_t& relative) {
    std::vector<std::wstring> base, all;
    path_elements(root, base);
    path_elements(full, all);
    // Equal paths are refused too: full needs at least one element more than root.
    if (all.size() <= base.size()) return false;
    for (std::size_t i = 0; i < base.size(); ++i) {
        // Comparing whole elements means "/ab" does not lie below "/a", unlike the prefix match of
        // path_relative_to, while "/a//b" does.
        if (base[i] != all[i]) return false;
    }
    std::wstring rest;
    for (std::size_t i = base.size(); i < all.size(); ++i) {
        if (!rest.empty()) rest += L'/';
        // Elements are copied without resolving dots: "/a/../x" below "/a" gives "../x" and true.
        // The refusal comes later, when relative_elements sees the "..".
        rest += all[i];
    }
    relative = path_t(rest);
    return true;
}

int open_beneath(const path_t& root, const path_t& relative, int flags, unsigned mode) {
    std::vector<std::string> elements;
    // The root itself cannot be opened through here: empty text and "." also fail with EXDEV.
    if (!relative_elements(relative, elements) || elements.empty()) {
        errno = EXDEV;
        return -1;
    }
    return open_elements_beneath(root, elements, flags, mode);
}

bool make_directories_beneath(const path_t& root, const path_t& relative) {
    std::vector<std::string> elements;
    // An empty list is accepted here, unlike in open_beneath; the result then only says whether
    // root opens as a folder.
    if (!relative_elements(relative, elements)) {
        errno = EXDEV;
        return false;
    }
    fd_guard_t dir;
    dir.fd = ::open(path_to_system(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir.fd == -1) return false;
    for (const std::string& name : elements) {
        // An existing entry is no failure yet, since the open below decides whether it is a
        // folder. The process umask reduces the mode 0777.
        if (::mkdirat(dir.fd, name.c_str(), 0777) != 0 && errno != EEXIST) return false;
        // What stands there now must be a folder and no link to one.
        const int next = ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next == -1) {
            // Linux answers ENOTDIR for a link opened with both O_DIRECTORY and O_NOFOLLOW, the
            // same as for a plain file. The second look tells them apart and reports a link as
            // ELOOP.
            if (errno == ENOTDIR) {
                struct stat st {};
                if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    errno = ELOOP;
                }
            }
            return false;
        }
        ::close(dir.fd);
        // The guard moves down one level, so the next name is made inside the folder just checked.
        // After a later failure, the folders already made stay.
        dir.fd = next;
    }
    return true;
}

}  // namespace Core_Common
