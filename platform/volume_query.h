#pragma once
// Size, free space and kind of the volume that holds a path. A path that
// does not exist yet (a save folder still to be made) is answered for its
// nearest existing ancestor.
#include <cstdint>
#include <string>

namespace platform {

// Windows drive types, which the callers keep.
enum drive_type_enum : std::uint32_t {
    drive_unknown = 0,
    drive_removable = 2,
    drive_fixed = 3,
    drive_remote = 4,
    drive_cdrom = 5,
    drive_ramdisk = 6,
};

struct volume_stat_t {
    std::string label;        // from /dev/disk/by-label, else empty
    std::string file_system;  // "ext4", "tmpfs", ...
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // available to unprivileged users
    std::uint32_t drive_type = drive_unknown;
    std::uint32_t serial_number = 0;
    // The file system's device number: two paths on one file system share
    // it, so a rename between them can work.
    std::uint64_t device_id = 0;
};

// False for an empty path, one whose existing ancestor is not a folder, or
// when the system refuses the query.
bool query_volume(const std::string& path, volume_stat_t& out);

// The nearest existing ancestor of path (path itself when it exists), made
// absolute against the current folder; empty when a step fails for another
// reason than "does not exist".
std::string nearest_existing_ancestor(const std::string& path);

// Drive type for a file-system type name.
std::uint32_t drive_type_of(const std::string& file_system);

}  // namespace platform
