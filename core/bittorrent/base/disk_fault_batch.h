#pragma once
// The faults of one batch of disk work gathered into one report for the
// user. Finishing thousands of files on a disk that went read-only fails
// thousands of times; the user hears of it once, by the first file and how
// many more. The task (BitTorrentTask) holds one and uses it on the GUI
// thread: the fault that stops the task opens the batch, the faults of the
// work queued before it are counted in, the report is then told once, and
// every fault after it until the next start is part of the fault told.
#include "core/bittorrent/base/disk_fault.h"

#include <cstdint>
#include <string>
#include <unordered_set>

namespace Core_BitTorrent {

class DiskFaultBatch {
public:
    enum add_result_enum {
        fault_opens_batch,  // the first: the report names it
        fault_counted,      // one more file for the report
        fault_repeated,     // a file the report holds already
        fault_after_report, // the report was told: part of it
    };

    // Takes in a fault (its error is never success).
    add_result_enum add(const disk_fault_t& fault);
    // The report (the first fault, more_files the files after it) once,
    // when a fault is gathered and was not yet told.
    bool take_report(disk_fault_t& report);
    // Ends the batch: the next fault opens a new one. A report arranged for
    // the batch ended is not told (see round).
    void clear();
    // Changes with every clear.
    std::uint64_t round() const { return round_; }

private:
    disk_fault_t report_;
    // The files named by the faults taken in, each counted once.
    std::unordered_set<std::wstring> files_;
    bool told_ = false;
    std::uint64_t round_ = 0;
};

}  // namespace Core_BitTorrent
