// The reason a fault of the disk is told with, from its error: the errno's
// own, so that a file on a failing disk is never said to be removed.
#include "core/bittorrent/base/disk_fault.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using namespace Core_BitTorrent;

TEST(DiskFaultTest, EachErrnoHasItsReason) {
    struct case_t {
        int error;
        disk_fault_reason_enum reason;
    };
    const case_t cases[] = {
        {ENOSPC, disk_fault_disk_full},     {EDQUOT, disk_fault_disk_full},
        {EACCES, disk_fault_no_permission}, {EPERM, disk_fault_no_permission},
        {ENOENT, disk_fault_file_removed},  {ENOTDIR, disk_fault_file_removed},
        {ESTALE, disk_fault_file_removed},  {EROFS, disk_fault_read_only},
        {ELOOP, disk_fault_link},           {EIO, disk_fault_io_error},
        {ENXIO, disk_fault_io_error},       {ENODEV, disk_fault_io_error},
        {EUCLEAN, disk_fault_io_error},     {EBUSY, disk_fault_other},
        {EMFILE, disk_fault_other},         {ENAMETOOLONG, disk_fault_other},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.error);
        const disk_fault_t fault =
            make_disk_fault(L"/save/f.bin", boost::system::error_code(c.error, boost::system::system_category()));
        EXPECT_EQ(c.reason, fault.reason);
    }
    // Faults of the files no system call reports keep their own reason.
    for (disk_fault_reason_enum own : {disk_fault_file_shortened, disk_fault_file_removed, disk_fault_name_taken}) {
        EXPECT_EQ(own, disk_fault_reason(disk_fault_error(own)));
    }
}

}  // namespace
