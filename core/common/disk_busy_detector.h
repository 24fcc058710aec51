#pragma once
// Disk-busy detection: the piece and storage code bracket their disk work with
// disk_busy_begin / disk_busy_end; while a detector is registered, it reports
// "busy" once disk work has gone on for a while without a break, and "not
// busy" when the last operation ends after such a report. Without a detector
// (the program never registers one) the hooks do nothing.
#include "core/common/thread_advanced.h"

#include <atomic>

namespace Core_Common {

// Receives the detector's reports, on the detector's worker thread.
class InterfaceDiskBusyCallback {
public:
    virtual ~InterfaceDiskBusyCallback() = default;
    virtual void on_disk_busy() = 0;
    virtual void on_disk_not_busy() = 0;
};

class DiskBusyDectector : public thread_advanced {
public:
    // `busy_after_ms`: how long disk work must go on before it is reported.
    explicit DiskBusyDectector(int busy_after_ms = 3000);
    ~DiskBusyDectector() override;

    // Callable from any thread.
    void begin_busy();
    void end_busy();

    int busy_count() const { return busy_count_.load(); }

private:
    // These run as jobs on the worker.
    void on_first_begin();
    void on_last_end();
    void on_period();

    const int busy_after_ms_;
    std::atomic<int> busy_count_{0};
    bool busy_reported_ = false;  // touched only on the worker
};

// The process-wide detector and callback (both null by default, not owned).
void set_disk_busy_detector(DiskBusyDectector* detector);
void set_disk_busy_callback(InterfaceDiskBusyCallback* callback);

void disk_busy_begin();
void disk_busy_end();

}  // namespace Core_Common
