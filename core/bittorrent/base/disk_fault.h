#pragma once
// One fault of the disk that stops a task: which file or folder, the system
// error, and the reason in the few words a user understands. Made where the
// disk work failed (preparing, opening and making folders, a read or write,
// finishing a file, saving the detail file) and carried back with that
// work's result; handed to the task through its `on_file_error` (of
// PieceManageCallback and StorageCallback alike), the one way a fault of
// the disk reaches the task, which keeps it as its one current fault,
// stops, logs the cause and hands the fault to its owner with the notice
// (the window shows it in its own language).
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

namespace Core_BitTorrent {

enum disk_fault_reason_enum {
    disk_fault_other = 0,
    disk_fault_disk_full = 1,      // no space left, or over the quota
    disk_fault_no_permission = 2,  // refused by permissions or an immutable file
    disk_fault_file_removed = 3,   // the file or its folder is gone
    disk_fault_read_only = 4,      // the file system is mounted read-only
    disk_fault_file_shortened = 5, // the file is shorter than the data verified in it
    disk_fault_name_taken = 6,     // a file the task did not write holds a finished file's name
    disk_fault_link = 7,           // a link stands where a file or folder of the download goes
    disk_fault_io_error = 8,       // the device failed the transfer (EIO): the file may well be there
};

struct disk_fault_t {
    std::wstring path;                // the file or folder, native form
    boost::system::error_code error;  // never success
    disk_fault_reason_enum reason = disk_fault_other;
    // Further files that failed in the same work, after the one named: one
    // batch of disk work (finishing thousands of files on a disk gone
    // read-only) is one fault for the user, told once with this count.
    std::size_t more_files = 0;
};

// Errors of the files themselves that no system call reports: a file cut
// shorter than the data written to it, removed while it was open, or whose
// final name another file holds. Their values are disk_fault_file_shortened,
// disk_fault_file_removed and disk_fault_name_taken.
const boost::system::error_category& disk_fault_category();
boost::system::error_code disk_fault_error(disk_fault_reason_enum reason);

// The reason an error stands for.
disk_fault_reason_enum disk_fault_reason(const boost::system::error_code& error);
// "disk full", "no permission", ... (the debug log's words).
const wchar_t* disk_fault_reason_text(disk_fault_reason_enum reason);
// A fault of `path` from a system error, its reason derived from the error.
disk_fault_t make_disk_fault(const std::wstring& path, const boost::system::error_code& error);
// A failure of one more file in the work `batch` gathers: the first becomes
// the one named, every later one is counted.
void add_disk_fault(disk_fault_t& batch, const disk_fault_t& fault);

}  // namespace Core_BitTorrent
