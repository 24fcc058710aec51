/*
 * Drives the disk busy hooks and counts the callbacks they lead to. Callback and detector are
 * registered globally; begin and end change a count of running operations, and the started
 * detector reports when work lasts too long and when it is over. The callbacks arrive later, so
 * the tests poll or sleep before they look at the counters.
 */
#include "core/common/disk_busy_detector.h"

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace Core_Common;
using namespace std::chrono_literals;

class recording_callback : public InterfaceDiskBusyCallback {
public:
    void on_disk_busy() override { ++busy; }
    void on_disk_not_busy() override { ++not_busy; }
    std::atomic<int> busy{0};
    std::atomic<int> not_busy{0};
};

class DiskBusy : public ::testing::Test {
protected:
    void SetUp() override { set_disk_busy_callback(&callback); }
    // The callback is a member of this fixture and dies with it, so the global pointer to it must
    // be cleared here.
    void TearDown() override {
        set_disk_busy_detector(nullptr);
        set_disk_busy_callback(nullptr);
    }
    recording_callback callback;
};

TEST_F(DiskBusy, HooksDoNothingWithoutADetector) {
    disk_busy_begin();
    disk_busy_end();
    disk_busy_end();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(callback.busy.load(), 0);
    EXPECT_EQ(callback.not_busy.load(), 0);
}

TEST_F(DiskBusy, LongDiskWorkIsReportedOnceAndItsEndOnce) {
    DiskBusyDectector detector(30);
    detector.start("DiskBusy", thread_helper::normal);
    set_disk_busy_detector(&detector);

    disk_busy_begin();
    // A second operation overlaps the first: the busy state may end only when both have called
    // end.
    disk_busy_begin();
    ASSERT_TRUE(qv_test::wait_until([&] { return callback.busy.load() == 1; }));
    std::this_thread::sleep_for(100ms);  // further periods do not report again
    EXPECT_EQ(callback.busy.load(), 1);

    disk_busy_end();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(callback.not_busy.load(), 0);  // one operation still runs
    disk_busy_end();
    ASSERT_TRUE(qv_test::wait_until([&] { return callback.not_busy.load() == 1; }));

    disk_busy_end();  // never below 0
    EXPECT_EQ(detector.busy_count(), 0);
}

TEST_F(DiskBusy, ShortDiskWorkIsNotReported) {
    DiskBusyDectector detector(400);
    detector.start("DiskBusy", thread_helper::normal);
    set_disk_busy_detector(&detector);
    for (int i = 0; i < 20; ++i) {
        // Each begin is followed at once by its end, so the count is back at 0 before the sleep
        // starts.
        disk_busy_begin();
        disk_busy_end();
    }
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(callback.busy.load(), 0);
    EXPECT_EQ(callback.not_busy.load(), 0);
}

}  // namespace
