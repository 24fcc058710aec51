/*
 * Folds the faults of a batch into one report: the first is kept whole, each later one only raises
 * its more_files, and once the report is taken further faults change nothing until clear.
 */
#include "core/bittorrent/base/disk_fault_batch.h"

namespace Core_BitTorrent {

DiskFaultBatch::add_result_enum DiskFaultBatch::add(const disk_fault_t& fault) {
    if (told_) return fault_after_report;
    if (!report_.error) {
        report_ = fault;
        files_.insert(fault.path);
        return fault_opens_batch;
    }
    // Three faults naming a, b and a again give more_files 1, if none brings a more_files of its
    // own.
    const bool new_file = files_.insert(fault.path).second;
    // The files a fault counts behind its own are ones no other fault named.
    report_.more_files += (new_file ? 1 : 0) + fault.more_files;
    return new_file || fault.more_files != 0 ? fault_counted : fault_repeated;
}

bool DiskFaultBatch::take_report(disk_fault_t& report) {
    if (told_ || !report_.error) return false;
    told_ = true;
    report = report_;
    return true;
}

void DiskFaultBatch::clear() {
    report_ = disk_fault_t{};
    files_.clear();
    told_ = false;
    ++round_;
}

}  // namespace Core_BitTorrent
