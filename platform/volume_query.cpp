/*
 * Finds the volume for a path in two stages: a walk up to the nearest ancestor that stat accepts,
 * then queries on that ancestor. stat gives the device number, statvfs the sizes, and
 * /proc/self/mountinfo the file system type and source. The device number joins them: the mount
 * with the same major:minor supplies the type, which decides the drive type, and the source, which
 * leads to the label. A mount that is not found leaves type and label empty without failing the
 * query.
 */
#include "platform/volume_query.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace platform {
namespace {

// mountinfo writes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Three characters must follow the backslash: in "a\040b" the digits "040" are octal for
        // 32, a blank, and the loop's own step then passes the last digit. A backslash without
        // three octal digits after it is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::strtol(digits.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

struct mount_t {
    std::string file_system;
    std::string source;
};

// The mount whose device matches dev; later lines (mounted on top) win.
bool find_mount(dev_t dev, mount_t& out) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool found = false;
    const std::string wanted = std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device;
        fields >> id >> parent >> device;
        // No early exit after a match: a later line with the same device overwrites the result.
        if (device != wanted) continue;
        // Optional fields end with a lone "-", then type and source follow.
        std::string field;
        // The number of optional fields varies, so type and source cannot be read at a fixed
        // position.
        while (fields >> field && field != "-") {
        }
        std::string type, source;
        fields >> type >> source;
        out.file_system = unescape_mount_field(type);
        out.source = unescape_mount_field(source);
        found = true;
    }
    return found;
}

// The entries in by-label are links named after the label. Both the mount source and each link are
// resolved to the real device node and compared. A source that is no absolute path, such as
// "tmpfs", has no label.
std::string label_of(const std::string& source) {
    std::error_code ec;
    if (source.empty() || source[0] != '/') return {};
    const auto device = std::filesystem::canonical(source, ec);
    if (ec) return {};
    for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-label", ec)) {
        std::error_code entry_ec;
        if (std::filesystem::canonical(entry.path(), entry_ec) == device && !entry_ec)
            return unescape_mount_field(entry.path().filename().string());
    }
    return {};
}

}  // namespace

// Names are compared exactly, case included. Whatever is not listed, an empty name too, counts as
// a fixed drive.
std::uint32_t drive_type_of(const std::string& file_system) {
    static const char* const remote[] = {"nfs",  "nfs4", "cifs", "smb3",       "smbfs",
                                         "9p",   "afs",  "ceph", "fuse.sshfs", "davfs"};
    for (const char* name : remote)
        if (file_system == name) return drive_remote;
    if (file_system == "tmpfs" || file_system == "ramfs") return drive_ramdisk;
    if (file_system == "iso9660" || file_system == "udf") return drive_cdrom;
    return drive_fixed;
}

namespace {

// The ancestor walk; walked_up tells whether path itself was missing.
std::string existing_ancestor(const std::string& path, bool& walked_up) {
    walked_up = false;
    if (path.empty()) return {};
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return {};
    // "a/b/" normalises to "a/b/"; its last part is empty.
    if (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) == 0) return p.string();
        // Only a missing entry leads one level up; a refused access, for example, ends the walk
        // with an empty result. The root has no relative part, which bounds the loop.
        if (errno != ENOENT || !p.has_relative_path()) return {};
        p = p.parent_path();
        walked_up = true;
    }
}

}  // namespace

std::string nearest_existing_ancestor(const std::string& path) {
    bool walked_up = false;
    return existing_ancestor(path, walked_up);
}

bool query_volume(const std::string& path, volume_stat_t& out) {
    // Reset first, and filled only after the last check that can fail, so a false return leaves
    // the defaults.
    out = volume_stat_t{};
    bool walked_up = false;
    const std::string existing = existing_ancestor(path, walked_up);
    if (existing.empty()) return false;
    struct stat st {};
    if (::stat(existing.c_str(), &st) != 0) return false;
    // A missing save folder under a plain file can never be made.
    if (walked_up && !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    struct statvfs vfs {};
    if (::statvfs(existing.c_str(), &vfs) != 0) return false;
    // Block counts are in units of f_frsize and are widened before multiplying: 2,000,000 blocks
    // of 4096 bytes make 8,192,000,000, more than 32 bits hold.
    out.total_bytes = std::uint64_t(vfs.f_blocks) * vfs.f_frsize;
    out.free_bytes = std::uint64_t(vfs.f_bavail) * vfs.f_frsize;
    // Keeps the low 32 bits of the file system id.
    out.serial_number = static_cast<std::uint32_t>(vfs.f_fsid);
    out.device_id = static_cast<std::uint64_t>(st.st_dev);
    mount_t mount;
    if (find_mount(st.st_dev, mount)) {
        out.file_system = mount.file_system;
        out.label = label_of(mount.source);
    }
    out.drive_type = drive_type_of(out.file_system);
    return true;
}

}  // namespace platform
