#include "core/common/disk_busy_detector.h"

namespace Core_Common {
namespace {

std::atomic<DiskBusyDectector*> g_detector{nullptr};
std::atomic<InterfaceDiskBusyCallback*> g_callback{nullptr};

}  // namespace

DiskBusyDectector::DiskBusyDectector(int busy_after_ms) : busy_after_ms_(busy_after_ms) {}

// The worker runs this object's member functions, so it must end before the
// members go away (the base destructor would be too late).
DiskBusyDectector::~DiskBusyDectector() {
    DiskBusyDectector* self = this;
    g_detector.compare_exchange_strong(self, nullptr);
    if (!is_worker_thread()) stop();
}

void DiskBusyDectector::begin_busy() {
    if (busy_count_.fetch_add(1) == 0) post([this] { on_first_begin(); });
}

void DiskBusyDectector::end_busy() {
    int count = busy_count_.load();
    while (count > 0 && !busy_count_.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 1) post([this] { on_last_end(); });
}

// Posts from different threads may arrive in the other order than the count
// changed (an end posted before the begin it follows), so each job acts only
// when the count still agrees with it.
void DiskBusyDectector::on_first_begin() {
    if (busy_count_.load() > 0) set_idle([this] { on_period(); }, busy_after_ms_);
}

void DiskBusyDectector::on_last_end() {
    if (busy_count_.load() > 0) return;
    set_idle([this] { on_period(); }, 0);
    if (busy_reported_) {
        busy_reported_ = false;
        if (InterfaceDiskBusyCallback* callback = g_callback.load()) callback->on_disk_not_busy();
    }
}

void DiskBusyDectector::on_period() {
    InterfaceDiskBusyCallback* callback = g_callback.load();
    if (!callback) return;
    if (!busy_reported_) callback->on_disk_busy();
    busy_reported_ = true;
}

void set_disk_busy_detector(DiskBusyDectector* detector) { g_detector.store(detector); }
void set_disk_busy_callback(InterfaceDiskBusyCallback* callback) { g_callback.store(callback); }

void disk_busy_begin() {
    if (DiskBusyDectector* detector = g_detector.load()) detector->begin_busy();
}

void disk_busy_end() {
    if (DiskBusyDectector* detector = g_detector.load()) detector->end_busy();
}

}  // namespace Core_Common
