/*
 * Checks the cached-file module's lifecycle, its worker thread and the text of its status dump.
 * The tests drive one module object through initialise, start, stop and uninitialise, and look at
 * the results through the free functions cache(), settings() and cached_file_storage(), which
 * return null outside the initialised period. Because that state is shared, the fixture tears it
 * down after each test.
 */
#include "core/bittorrent/storage/interface_cached_file.h"

#include "core/common/thread_helper.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <string>

namespace {

using namespace Core_CachedFile;

class InterfaceCachedFileTest : public ::testing::Test {
protected:
    // Also runs after tests that have already stopped or uninitialised the module, so the three
    // calls have to tolerate being repeated.
    void TearDown() override {
        module_.do_prepare_stop();
        module_.do_stop();
        module_.do_uninitialize();
    }

    std::string dump() {
        std::ostringstream out;
        module_.dump_status(out);
        return out.str();
    }

    // Declared before module_, so the clock is constructed first and outlives it.
    qv_test::FakeClock clock_;
    InterfaceCachedFile module_;
};

TEST_F(InterfaceCachedFileTest, DumpOfTheIdleModuleAfterStart) {
    module_.do_initialize();
    module_.do_start();
    EXPECT_EQ(
        "cache size = 0 B, cache block = 0\n"
        "cache size in flushing = 0 B, flushing block = 0, block flush size = 524288KB\n"
        "rd request = 0, freq = 0.0, disk op = 0, freq = 0.0, hit ratio = 0.0%\n"
        "wr request = 0, freq = 0.0, disk op = 0, freq = 0.0, hit ratio = 0.0%\n",
        dump());
}

TEST_F(InterfaceCachedFileTest, DumpSumsBlocksAndMeters) {
    module_.do_initialize();
    CachedFileCache& c = *cache();
    // Blocks are begin, end and flushing flag: 4096 to 6144 is the 2048 bytes shown as 2 KB in
    // flushing.
    c.files.push_back({L"/a", {{0, 1536, false}, {4096, 6144, true}}});
    c.files.push_back({L"/b", {{0, 2621440, false}}});
    settings()->block_flush_size = 256;
    // 4 read requests, 1 disk read; 8 write requests, 6 disk writes, spread
    // over two completed seconds.
    c.read_requests.add(4 * 16384);
    // The meters take bytes but the dump counts 16384-byte units; 4 requests over 2 s give 2.0,
    // and (4 - 1) / 4 gives 75.0%.
    c.disk_reads.add(16384);
    c.write_requests.add(8 * 16384);
    c.disk_writes.add(6 * 16384);
    clock_.advance(2000);
    EXPECT_EQ(
        "cache size = 2.50 MB, cache block = 3\n"  // 1536 + 2048 + 2.5 MiB, truncated
        "cache size in flushing = 2 KB, flushing block = 1, block flush size = 256KB\n"
        "rd request = 4, freq = 2.0, disk op = 1, freq = 0.5, hit ratio = 75.0%\n"
        "wr request = 8, freq = 4.0, disk op = 6, freq = 3.0, hit ratio = 25.0%\n",
        dump());
}

// Ratios are in tenths of a percent, rounded down: (3 - 2) * 1000 / 3 is 333. No requests gives 0
// rather than a division by zero.
TEST(CachedFileHitRatio, Table) {
    EXPECT_EQ(0, hit_ratio(0, 0));
    EXPECT_EQ(750, hit_ratio(100, 25));
    EXPECT_EQ(1000, hit_ratio(3, 0));
    EXPECT_EQ(0, hit_ratio(10, 10));
    EXPECT_EQ(0, hit_ratio(10, 11));  // never a wrapped value
    EXPECT_EQ(333, hit_ratio(3, 2));
}

TEST_F(InterfaceCachedFileTest, WorkerRunsAsCachedFileStorageBetweenStartAndStop) {
    module_.do_initialize();
    ASSERT_NE(cached_file_storage(), nullptr);
    module_.do_start();
    std::promise<std::string> name;
    // Capturing the local promise by reference works because get() below blocks until the worker
    // has set the name.
    cached_file_storage()->post([&name] { name.set_value(Core_Common::thread_helper::current_thread_name()); });
    EXPECT_EQ("CachedFile_Storage", name.get_future().get());
    EXPECT_TRUE(cached_file_storage()->read_queue.empty());
    EXPECT_TRUE(cached_file_storage()->write_queue.empty());
    module_.do_prepare_stop();
    module_.do_stop();
    EXPECT_EQ(Core_Common::InterfaceModule::state_initialized, module_.state());
}

TEST_F(InterfaceCachedFileTest, InitializeReplacesAndUninitializeClearsEverything) {
    EXPECT_EQ(cache(), nullptr);
    module_.initialize();
    settings()->block_flush_size = 7;
    cache()->files.push_back({L"/a", {{0, 10, false}}});
    module_.initialize();  // a second initialisation starts from fresh objects
    EXPECT_EQ(0, settings()->block_flush_size);
    EXPECT_EQ(1, settings()->enabled);
    EXPECT_EQ(0, settings()->reserved);
    EXPECT_TRUE(cache()->files.empty());
    module_.start();
    module_.stop();
    module_.uninitialize();
    EXPECT_EQ(cache(), nullptr);
    EXPECT_EQ(settings(), nullptr);
    EXPECT_EQ(cached_file_storage(), nullptr);
    std::ostringstream out;
    module_.dump_status(out);  // nothing to report, and no crash
    EXPECT_EQ("", out.str());
}

}  // namespace
