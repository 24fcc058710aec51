/*
 * Turns disk errors into a short list of reasons and gathers the failures of one batch into a
 * single fault. Errors come either from the system or from a category defined here, whose values
 * are the reasons themselves. make_disk_fault classifies an error through disk_fault_reason, and
 * add_disk_fault then merges the result into a batch.
 */
#include "core/bittorrent/base/disk_fault.h"

#include "core/common/system_errors.h"

#include <cerrno>

namespace Core_BitTorrent {

namespace {

class disk_fault_category_t : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "disk fault"; }
    std::string message(int value) const override {
        switch (value) {
            case disk_fault_file_shortened: return "The file is shorter than the data written to it";
            case disk_fault_file_removed: return "The file was removed";
            case disk_fault_name_taken: return "Another file already has the finished file's name";
            default: return "Disk fault";
        }
    }
};

}  // namespace

const boost::system::error_category& disk_fault_category() {
    // Error categories are compared by address, so every code must refer to this single instance.
    static const disk_fault_category_t category;
    return category;
}

// Pass a nonzero reason: disk_fault_other is 0, and a code with value 0 tests as success.
boost::system::error_code disk_fault_error(disk_fault_reason_enum reason) {
    return boost::system::error_code(static_cast<int>(reason), disk_fault_category());
}

disk_fault_reason_enum disk_fault_reason(const boost::system::error_code& error) {
    // Values of this category are already reasons, so they are cast back and must not reach the
    // errno switch.
    if (error.category() == disk_fault_category()) return static_cast<disk_fault_reason_enum>(error.value());
    if (Core_Common::is_disk_full_error(error)) return disk_fault_disk_full;
    // Numbers from other categories are not errno values; an equal number there could mean
    // something else.
    if (error.category() != boost::system::system_category() && error.category() != boost::system::generic_category())
        return disk_fault_other;
    switch (error.value()) {
        case EACCES:
        case EPERM: return disk_fault_no_permission;
        case ENOENT:
        case ENOTDIR:
        case ESTALE: return disk_fault_file_removed;
        case EROFS: return disk_fault_read_only;
        case ELOOP: return disk_fault_link;
        // The device or its file system failed (a disk pulled, a file
        // system shut down after an error): nothing says the file is gone.
        case EIO:
        case ENXIO:
        case ENODEV:
        case EUCLEAN: return disk_fault_io_error;
        default: return disk_fault_other;
    }
}

const wchar_t* disk_fault_reason_text(disk_fault_reason_enum reason) {
    switch (reason) {
        case disk_fault_disk_full: return L"disk full";
        case disk_fault_no_permission: return L"no permission";
        case disk_fault_file_removed: return L"file removed";
        case disk_fault_read_only: return L"read-only";
        case disk_fault_file_shortened: return L"file shortened";
        case disk_fault_name_taken: return L"name taken by another file";
        case disk_fault_link: return L"a link in the way";
        case disk_fault_io_error: return L"input/output error";
        default: return L"disk error";
    }
}

disk_fault_t make_disk_fault(const std::wstring& path, const boost::system::error_code& error) {
    return disk_fault_t{path, error, disk_fault_reason(error)};
}

void add_disk_fault(disk_fault_t& batch, const disk_fault_t& fault) {
    // A clear error marks the batch as still empty, so a success must not be stored or counted.
    if (!fault.error) return;
    if (!batch.error) {
        batch = fault;
        return;
    }
    // Counts the new fault's own file plus those it had gathered: a batch with 2 more, given a
    // fault with 3 more, ends at 2 + 1 + 3 = 6.
    batch.more_files += 1 + fault.more_files;
}

}  // namespace Core_BitTorrent
