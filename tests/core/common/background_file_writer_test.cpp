// The writer of whole files on a thread of its own: the thread that owns the
// main timer queue (the window's thread) hands saves over without waiting
// for the disk, the newest save of a file is the one on disk, and every save
// handed over is written before the writer ends.
#include "core/common/background_file_writer.h"
#include "core/common/interface_timer.h"
#include "core/common/owner_thread_waits.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Core_Common::BackgroundFileWriter;
using Core_Common::file_save_ticket_t;
using Core_Common::owner_blocking_calls;

constexpr const char* wait_label = "BackgroundFileWriter::wait";

// The test thread owns the main timer queue, as the window's thread does.
struct BackgroundFileWriterTest : testing::Test {
    void SetUp() override { timers.do_initialize(); }
    void TearDown() override { timers.do_uninitialize(); }
    std::string last_call() const {
        const char* last = Core_Common::last_owner_blocking_call();
        return last ? last : "";
    }

    Core_Common::InterfaceTimer timers;
    qv_test::TempDir dir;
};

TEST_F(BackgroundFileWriterTest, SavesAreHandedOverWithoutWaitingAndTheNewestOfAFileIsWritten) {
    BackgroundFileWriter writer("File_Save_Test");
    const std::uint64_t calls = owner_blocking_calls();
    // A long write first keeps the writer busy while the saves of the
    // second file arrive; its folders do not exist yet.
    const file_save_ticket_t big = writer.queue(dir.wfile("big/deep/big.bin"), std::string(32u << 20, 'b'));
    std::vector<file_save_ticket_t> saves;
    for (int i = 0; i < 50; ++i) saves.push_back(writer.queue(dir.wfile("a/settings.xml"), "save " + std::to_string(i)));
    const file_save_ticket_t other = writer.queue(dir.wfile("a/other.xml"), "");
    EXPECT_EQ(owner_blocking_calls(), calls) << last_call();

    // Waiting for the oldest save ends once a newer one is on disk.
    EXPECT_TRUE(writer.wait(saves.front()));
    EXPECT_EQ(owner_blocking_calls(), calls + 1);
    EXPECT_EQ(last_call(), wait_label);
    EXPECT_EQ(qv_test::read_bytes(dir.file("a/settings.xml")), "save 49");
    EXPECT_TRUE(writer.wait(saves.back()));
    EXPECT_TRUE(writer.wait(big));
    EXPECT_TRUE(writer.wait(other));
    EXPECT_EQ(qv_test::read_bytes(dir.file("big/deep/big.bin")), std::string(32u << 20, 'b'));
    EXPECT_TRUE(fs::is_regular_file(dir.file("a/other.xml")));
    EXPECT_EQ(fs::file_size(dir.file("a/other.xml")), 0u);
    // The saves that arrived while the writer was busy were replaced, not
    // written one after the other.
    EXPECT_LT(writer.writes_begun(), 52u);

    // An empty ticket waits for nothing.
    const std::uint64_t waits = owner_blocking_calls(wait_label);
    EXPECT_FALSE(writer.wait(file_save_ticket_t{}));
    EXPECT_EQ(owner_blocking_calls(wait_label), waits);
}

TEST_F(BackgroundFileWriterTest, AFailedWriteIsToldToTheWaiterAndLeavesWhatWasInTheWay) {
    BackgroundFileWriter writer("File_Save_Test");
    struct case_t {
        const char* what;
        std::string file;        // below dir
        std::string in_the_way;  // a plain file made before the save
    };
    const std::vector<case_t> cases = {
        {"folder is a file", "plain/settings.xml", "plain"},
        {"folder under a file", "plain2/sub/settings.xml", "plain2"},
    };
    for (const case_t& c : cases) {
        qv_test::write_bytes(dir.file(c.in_the_way), "in the way");
        EXPECT_FALSE(writer.wait(writer.queue(dir.wfile(c.file), "new"))) << c.what;
        EXPECT_EQ(qv_test::read_bytes(dir.file(c.in_the_way)), "in the way") << c.what;
        // Once the way is clear the next save of the file succeeds.
        fs::remove(dir.file(c.in_the_way));
        EXPECT_TRUE(writer.wait(writer.queue(dir.wfile(c.file), "new"))) << c.what;
        EXPECT_EQ(qv_test::read_bytes(dir.file(c.file)), "new") << c.what;
    }
}

TEST_F(BackgroundFileWriterTest, TheWriterEndsOnlyOnceEverySaveHandedOverIsWritten) {
    {
        BackgroundFileWriter writer("File_Save_Test");
        writer.queue(dir.wfile("first/one.xml"), std::string(8u << 20, '1'));
        for (int i = 0; i < 5; ++i) writer.queue(dir.wfile("second/two.xml"), "two " + std::to_string(i));
    }
    EXPECT_EQ(qv_test::read_bytes(dir.file("first/one.xml")), std::string(8u << 20, '1'));
    EXPECT_EQ(qv_test::read_bytes(dir.file("second/two.xml")), "two 4");
}

}  // namespace
