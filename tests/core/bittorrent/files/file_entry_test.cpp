#include "core/bittorrent/files/file_entry.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/common/file_key.h"
#include "core/common/file_t.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

class FileEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = create_global_context();
        // Buffered files keep lengths exact (no rounding to sectors).
        context_->disk.buffered_io = true;
    }
    void TearDown() override {
        CFileEntry::set_fast_allocation(true);
        Core_Common::file_t::set_forced_sector_size(0);
        destroy_global_context();
    }

    std::unique_ptr<CFileEntry> entry(std::uint64_t size, std::uint64_t span = 0, const char* name = "a.bin") {
        auto e = std::make_unique<CFileEntry>();
        e->place(0, std::wstring(name, name + std::strlen(name)), 0, size);
        if (span > size) e->add_padding(span - size);
        e->set_location(std::wstring(), dir_.wfile(name));
        return e;
    }

    std::string path(const char* name = "a.bin") const { return dir_.file(name); }
    std::string suffixed(const char* name = "a.bin") const { return dir_.file(name) + ".qm!"; }
    static bool present(const std::string& p) { return fs::exists(p); }

    qv_test::TempDir dir_;
    bt_global_context_t* context_ = nullptr;
};

TEST_F(FileEntryTest, PathsCarryTheSuffixWhileUnfinished) {
    auto e = entry(10, 0, "dir/a.bin");
    EXPECT_EQ(e->full_path(), e->disk_path());
    EXPECT_EQ(L"dir/a.bin", e->disk_relative_path());
    e->set_unfinished(true);
    EXPECT_EQ(e->full_path() + L".qm!", e->disk_path());
    EXPECT_EQ(e->disk_path(), e->unfinished_path());
    EXPECT_EQ(L"dir/a.bin", e->relative_path());
    EXPECT_EQ(L"dir/a.bin.qm!", e->disk_relative_path());
}

TEST_F(FileEntryTest, PaddingTailReadsZerosAndSwallowsWrites) {
    std::string content(100, '\0');
    for (int i = 0; i < 100; ++i) content[i] = static_cast<char>('A' + i % 26);
    qv_test::write_bytes(path(), content);
    auto e = entry(100, 128);

    // Entirely in the padding: no disk access, so even a closed file answers.
    std::string buf(20, 'x');
    ASSERT_TRUE(e->read(buf.data(), 110, 20, false));
    EXPECT_EQ(std::string(20, '\0'), buf);
    ASSERT_TRUE(e->write("01234567890123456789", 110, 20, false));
    EXPECT_FALSE(e->is_open());

    ASSERT_TRUE(e->reopen()) << e->last_error().message();
    buf.assign(20, 'x');
    ASSERT_TRUE(e->read(buf.data(), 90, 20, false));
    EXPECT_EQ(content.substr(90, 10) + std::string(10, '\0'), buf);
    // A write across the end keeps only the part inside the file.
    ASSERT_TRUE(e->write("abcdefghijklmnopqrst", 95, 20, false));
    e->close();
    EXPECT_EQ(content.substr(0, 95) + "abcde", qv_test::read_bytes(path()));
}

TEST_F(FileEntryTest, SkippedEntryAnswersWithoutDiskAccess) {
    auto e = entry(100);
    e->set_priority(-1);
    char buf[10] = {1, 2, 3};
    EXPECT_TRUE(e->read(buf, 0, 10, true));
    EXPECT_EQ(1, buf[0]);
    EXPECT_TRUE(e->write("0123456789", 0, 10, true));
    EXPECT_FALSE(e->reopen());
    EXPECT_FALSE(e->make_read_only());
    EXPECT_FALSE(present(path()));
}

TEST_F(FileEntryTest, ReopenOpensReadOnlyAndTheFirstWriteMakesItWritable) {
    auto e = entry(10);
    e->set_open_existing_only(true);
    EXPECT_FALSE(e->reopen());  // missing, and creating is not allowed
    EXPECT_EQ(boost::system::errc::no_such_file_or_directory, e->last_error());
    EXPECT_FALSE(present(path()));

    e->set_open_existing_only(false);
    ASSERT_TRUE(e->reopen());  // created read-write at full length
    EXPECT_FALSE(e->is_read_only());
    EXPECT_FALSE(e->last_error());
    EXPECT_EQ(10u, fs::file_size(path()));

    ASSERT_TRUE(e->make_read_only());
    EXPECT_TRUE(e->is_read_only());
    EXPECT_TRUE(e->make_read_only());
    ASSERT_TRUE(e->write("xy", 3, 2, true));
    EXPECT_FALSE(e->is_read_only());
    char buf[2];
    ASSERT_TRUE(e->read(buf, 3, 2, true));
    EXPECT_EQ(std::string("xy"), std::string(buf, 2));

    e->close();
    EXPECT_FALSE(e->make_read_only());  // closed
    EXPECT_FALSE(e->write("z", 0, 1, false));
    EXPECT_FALSE(e->read(buf, 0, 1, false));
    // Closed: what the disk holds now, as the close recorded it.
    Core_Common::file_stamp_t stamp;
    EXPECT_TRUE(e->last_write_stamp(stamp));
    EXPECT_GT(stamp.seconds, 0);
    EXPECT_EQ(10u, stamp.size);
    EXPECT_FALSE(e->stamp_differs(stamp));
}

TEST_F(FileEntryTest, KeepFilesDecidesWhetherReadingCreatesAMissingFile) {
    auto e = entry(10);
    EXPECT_FALSE(e->open_for_read());
    EXPECT_EQ(boost::system::errc::no_such_file_or_directory, e->last_error());
    EXPECT_FALSE(present(path()));

    context_->keep_files = false;
    ASSERT_TRUE(e->open_for_read());
    EXPECT_TRUE(e->is_read_only());
    EXPECT_EQ(0u, fs::file_size(path()));
    EXPECT_EQ(0u, e->valid_data_length());
}

TEST_F(FileEntryTest, WithoutFastAllocationReadsStopAtTheValidDataAndCloseCutsBack) {
    CFileEntry::set_fast_allocation(false);
    qv_test::write_bytes(path(), std::string(40, 'd'));
    auto e = entry(100);
    ASSERT_TRUE(e->open_for_write());
    EXPECT_EQ(100u, fs::file_size(path()));
    EXPECT_EQ(40u, e->valid_data_length());

    char buf[10];
    EXPECT_FALSE(e->read(buf, 50, 10, false));  // beyond the valid data
    EXPECT_TRUE(e->is_open());                  // ... but the file stays open
    EXPECT_FALSE(e->read(buf, 95, 10, false));  // beyond the file's length
    EXPECT_TRUE(e->is_open());
    ASSERT_TRUE(e->read(buf, 30, 10, false));
    EXPECT_EQ(std::string(10, 'd'), std::string(buf, 10));

    ASSERT_TRUE(e->write("0123456789", 60, 10, false));
    EXPECT_EQ(70u, e->valid_data_length());

    context_->keep_files = false;
    e->close();
    EXPECT_EQ(70u, fs::file_size(path()));

    // With keep_files on the full length stays.
    context_->keep_files = true;
    ASSERT_TRUE(e->open_for_write());
    e->close();
    EXPECT_EQ(100u, fs::file_size(path()));
}

TEST_F(FileEntryTest, AFailedWriteClosesTheFileAndKeepsTheError) {
    auto e = entry(1000);
    ASSERT_TRUE(e->reopen());
    {
        qv_test::FileSizeLimit limit(100);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(e->write("0123456789", 500, 10, false));
    }
    EXPECT_EQ(boost::system::errc::file_too_large, e->last_error());
    EXPECT_FALSE(e->is_open());
    // The next access starts from a fresh open.
    ASSERT_TRUE(e->reopen());
    EXPECT_FALSE(e->last_error());
    EXPECT_TRUE(e->write("0123456789", 500, 10, false));
}

TEST_F(FileEntryTest, FastAllocationMakesTheWholeFileValid) {
    auto e = entry(100);
    ASSERT_TRUE(e->open_for_write());
    EXPECT_EQ(100u, e->valid_data_length());
    char buf[10];
    EXPECT_TRUE(e->read(buf, 90, 10, false));
}

TEST_F(FileEntryTest, AWriteGrowsANearlyFullSizedFileToItsSize) {
    CFileEntry::set_fast_allocation(false);
    constexpr std::uint64_t mib = 1048576;
    struct Case {
        std::uint64_t on_disk;
        std::uint64_t write_at;
        std::uint64_t expected_length;
    };
    const Case cases[] = {
        {91 * mib, 0, 100 * mib},               // less than 10 MiB short: full size at once
        {90 * mib, 0, 90 * mib},                // exactly 10 MiB short: no growth for a write inside
        {90 * mib, 95 * mib, 95 * mib + 16},    // ... and only to the write's end beyond it
    };
    for (const Case& c : cases) {
        auto e = entry(100 * mib);
        ASSERT_TRUE(e->open_for_write());
        // Someone cut the file meanwhile (sparse, so cheap).
        ASSERT_EQ(0, ::truncate(path().c_str(), static_cast<off_t>(c.on_disk)));
        ASSERT_TRUE(e->write("0123456789abcdef", c.write_at, 16, false));
        EXPECT_EQ(c.expected_length, fs::file_size(path())) << c.on_disk << " " << c.write_at;
        EXPECT_GE(e->valid_data_length(), c.write_at + 16);
        e->close();
        fs::remove(path());
    }
}

TEST_F(FileEntryTest, EncryptedFilesAreScrambledOnDiskAndPlainInMemory) {
    auto e = entry(64);
    e->set_files_encrypted(true);
    const std::string plain = "The quick brown fox jumps over the lazy dog";
    ASSERT_TRUE(e->reopen());
    ASSERT_TRUE(e->write(plain.data(), 7, static_cast<std::uint32_t>(plain.size()), true));
    e->close();

    std::string expected = plain;
    Core_Common::xor_with_file_key(expected.data(), expected.size(), 7);
    EXPECT_EQ(expected, qv_test::read_bytes(path()).substr(7, plain.size()));
    EXPECT_NE(plain, expected);

    ASSERT_TRUE(e->reopen());
    std::string back(plain.size(), '\0');
    ASSERT_TRUE(e->read(back.data(), 7, static_cast<std::uint32_t>(back.size()), true));
    EXPECT_EQ(plain, back);

    e->set_files_encrypted(false);  // read at every transfer
    ASSERT_TRUE(e->read(back.data(), 7, static_cast<std::uint32_t>(back.size()), false));
    EXPECT_EQ(expected, back);
}

TEST_F(FileEntryTest, SuffixFollowsWhatLiesOnDisk) {
    enum state_t { none, empty, full };
    // The decision known before the look: either value alike, or the one
    // given (a file under each name: which one the task wrote).
    enum known_t { any, known_final, known_unfinished };
    struct Case {
        bool option;
        state_t final_before, suffixed_before;
        known_t known;
        bool unfinished;
        const char* final_after;     // content, or nullptr when missing
        const char* suffixed_after;
    };
    const Case cases[] = {
        {true, none, none, any, true, nullptr, nullptr},
        {true, none, empty, any, true, nullptr, ""},
        {true, none, full, any, true, nullptr, "s"},
        {true, empty, none, any, true, nullptr, nullptr},
        {true, empty, empty, any, true, nullptr, ""},
        {true, empty, full, any, true, nullptr, "s"},
        {true, full, none, any, false, "f", nullptr},
        {true, full, empty, any, false, "f", nullptr},
        {true, full, full, known_final, false, "f", "s"},
        // The task's data under the unfinished name and another file
        // under the final one: the data keeps its name, the other file is
        // left alone.
        {true, full, full, known_unfinished, true, "f", "s"},
        {false, none, none, any, false, nullptr, nullptr},
        {false, none, empty, any, false, nullptr, nullptr},
        {false, none, full, any, false, "s", nullptr},
        {false, empty, none, any, false, "", nullptr},
        {false, empty, empty, any, false, "", nullptr},
        {false, empty, full, any, false, "s", nullptr},
        {false, full, none, any, false, "f", nullptr},
        {false, full, empty, any, false, "f", nullptr},
        {false, full, full, known_final, false, "f", "s"},
        {false, full, full, known_unfinished, true, "f", "s"},
    };
    int row = 0;
    for (const Case& c : cases) {
        for (const bool before : {false, true}) {
            if ((c.known == known_final && before) || (c.known == known_unfinished && !before)) continue;
            SCOPED_TRACE(testing::Message() << "row " << row << ", known unfinished " << before);
            fs::remove(path());
            fs::remove(suffixed());
            if (c.final_before != none) qv_test::write_bytes(path(), c.final_before == full ? "f" : "");
            if (c.suffixed_before != none) qv_test::write_bytes(suffixed(), c.suffixed_before == full ? "s" : "");
            context_->unfinished_suffix = c.option;
            auto e = entry(10);
            e->set_unfinished(before);
            e->sync_unfinished_suffix();
            EXPECT_EQ(c.unfinished, e->is_unfinished());
            EXPECT_EQ(c.final_after != nullptr, present(path()));
            if (c.final_after) {
                EXPECT_EQ(c.final_after, qv_test::read_bytes(path()));
            }
            EXPECT_EQ(c.suffixed_after != nullptr, present(suffixed()));
            if (c.suffixed_after) {
                EXPECT_EQ(c.suffixed_after, qv_test::read_bytes(suffixed()));
            }
        }
        ++row;
    }

    // A zero-size file never carries the suffix.
    context_->unfinished_suffix = true;
    auto e = entry(0);
    e->set_unfinished(true);
    e->sync_unfinished_suffix();
    EXPECT_FALSE(e->is_unfinished());
}

TEST_F(FileEntryTest, FinishCutsTheFileAndDropsTheSuffix) {
    auto e = entry(100);
    e->set_unfinished(true);
    ASSERT_TRUE(e->reopen());
    ASSERT_TRUE(e->write(std::string(100, 'q').data(), 0, 100, false));
    e->close();
    ASSERT_EQ(0, ::truncate(suffixed().c_str(), 120));  // longer than the file
    ASSERT_TRUE(e->reopen());

    boost::system::error_code error = boost::system::errc::make_error_code(boost::system::errc::io_error);
    e->set_bytes_present(99);
    EXPECT_FALSE(e->finish(error));  // not complete yet
    EXPECT_TRUE(e->is_unfinished());

    e->set_bytes_present(100);
    ASSERT_TRUE(e->finish(error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(e->is_unfinished());
    EXPECT_FALSE(present(suffixed()));
    EXPECT_EQ(std::string(100, 'q'), qv_test::read_bytes(path()));
    EXPECT_TRUE(e->is_open());  // it was open, so it is open again
    EXPECT_EQ(e->full_path(), e->disk_path());
}

// The storage thread flushes a file once enough bytes were written, without
// the file's lock, while the GUI thread may finish (close, rename, reopen)
// the same file: the flush works on a handle of its own.
TEST_F(FileEntryTest, FlushWrittenWaitsForItsThresholdAndRacesFinishSafely) {
    auto e = entry(4096);
    e->set_unfinished(true);
    ASSERT_TRUE(e->reopen());
    ASSERT_TRUE(e->write(std::string(1000, 'a').data(), 0, 1000, false));
    e->flush_written(2000);
    EXPECT_EQ(1000u, e->unflushed_bytes());  // below the threshold: kept
    ASSERT_TRUE(e->write(std::string(1000, 'b').data(), 1000, 1000, false));
    e->flush_written(2000);
    EXPECT_EQ(0u, e->unflushed_bytes());

    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done) e->flush_written(1);
    });
    for (std::uint64_t at = 2000; at < 4096; at += 64) {
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(64, 4096 - at));
        ASSERT_TRUE(e->write(std::string(n, 'c').data(), at, n, false));
        if (at == 3024) {
            e->set_bytes_present(4096);
            boost::system::error_code error;
            ASSERT_TRUE(e->finish(error));  // closes, renames and reopens under the flusher
            EXPECT_FALSE(error);
        }
    }
    done = true;
    flusher.join();
    EXPECT_FALSE(e->last_error()) << e->last_error().message();
    EXPECT_FALSE(e->is_unfinished());
    boost::system::error_code flush_error;
    EXPECT_TRUE(e->flush(flush_error)) << flush_error.message();
    EXPECT_EQ(0u, e->unflushed_bytes());
    EXPECT_EQ(std::string(1000, 'a') + std::string(1000, 'b') + std::string(2096, 'c'), qv_test::read_bytes(path()));
}

TEST_F(FileEntryTest, FinishNeverReplacesAFileUnderTheFinalName) {
    auto e = entry(4, 8);
    e->set_unfinished(true);
    qv_test::write_bytes(suffixed(), "data");
    qv_test::write_bytes(path(), "someone else's");
    e->set_bytes_present(8);  // the span counts as complete too
    boost::system::error_code error;
    EXPECT_FALSE(e->finish(error));
    EXPECT_EQ(disk_fault_name_taken, disk_fault_reason(error));
    EXPECT_TRUE(e->is_unfinished());
    EXPECT_EQ("someone else's", qv_test::read_bytes(path()));
    EXPECT_EQ("data", qv_test::read_bytes(suffixed()));

    // A folder in the way fails the same way.
    fs::remove(path());
    fs::create_directory(path());
    EXPECT_FALSE(e->finish(error));
    EXPECT_EQ(disk_fault_name_taken, disk_fault_reason(error));
    EXPECT_TRUE(e->is_unfinished());
    EXPECT_EQ("data", qv_test::read_bytes(suffixed()));
}

// Another program swaps a link in just before the file takes its final
// name: for the torrent's folder, or for the unfinished file itself. The
// rename goes through a descriptor of the folder opened beneath the save
// folder, so it never reaches the decoy the link points at, and the file
// does not become complete.
TEST_F(FileEntryTest, ALinkSwappedInBeforeTheRenameIsAFaultAndLeadsNowhere) {
    for (const bool folder_link : {true, false}) {
        SCOPED_TRACE(folder_link ? "the folder a link" : "the unfinished file a link");
        fs::remove_all(dir_.file("pkg"));
        fs::remove_all(dir_.file("decoy"));
        auto e = entry(4, 0, "pkg/a.bin");
        e->set_location(fs::path(dir_.path()).wstring(), e->full_path());
        e->set_unfinished(true);
        fs::create_directories(dir_.file("pkg"));
        fs::create_directories(dir_.file("decoy"));
        qv_test::write_bytes(suffixed("pkg/a.bin"), "data");
        qv_test::write_bytes(dir_.file("decoy/a.bin.qm!"), "decoy");
        e->set_bytes_present(4);
        if (folder_link) {
            fs::rename(dir_.file("pkg"), dir_.file("moved"));
            fs::create_directory_symlink(dir_.file("decoy"), dir_.file("pkg"));
        } else {
            fs::remove(suffixed("pkg/a.bin"));
            fs::create_symlink(dir_.file("decoy/a.bin.qm!"), suffixed("pkg/a.bin"));
        }
        boost::system::error_code error;
        EXPECT_FALSE(e->finish(error));
        EXPECT_EQ(disk_fault_link, disk_fault_reason(error));
        EXPECT_TRUE(e->is_unfinished());
        EXPECT_EQ("decoy", qv_test::read_bytes(dir_.file("decoy/a.bin.qm!")));
        EXPECT_FALSE(present(dir_.file("decoy/a.bin")));
        EXPECT_FALSE(present(path("pkg/a.bin")));
        fs::remove_all(dir_.file("moved"));
        fs::remove_all(dir_.file("pkg"));
    }
}

// Unbuffered files move whole sectors (512 bytes here on any file system)
// and are cut to size when closed; a tiny file goes through the system's
// cache instead, its length exact from the start.
TEST_F(FileEntryTest, UnbufferedFilesRoundTripAndAreCutToSize) {
    context_->disk.buffered_io = false;  // the default: whole sectors where the file system allows
    Core_Common::file_t::set_forced_sector_size(512);
    struct case_t {
        std::uint64_t size;
        std::uint64_t length_while_open;
    };
    const std::uint64_t large = CFileEntry::unbuffered_from_size + 1000;
    const case_t cases[] = {
        {large, CFileEntry::unbuffered_from_size + 1024},  // rounded up to whole sectors
        {1000, 1000},                                      // tiny: buffered
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.size);
        auto e = entry(c.size);
        ASSERT_TRUE(e->reopen());
        ASSERT_TRUE(e->write("unaligned", 3, 9, true));
        char buf[9];
        ASSERT_TRUE(e->read(buf, 3, 9, true));
        EXPECT_EQ("unaligned", std::string(buf, 9));
        EXPECT_EQ(c.length_while_open, fs::file_size(path()));
        e->truncate_to_size();
        EXPECT_EQ(c.size, fs::file_size(path()));
        EXPECT_EQ("unaligned", qv_test::read_bytes(path()).substr(3, 9));
        fs::remove(path());
    }
}

TEST_F(FileEntryTest, TruncateToSizeAndClearData) {
    qv_test::write_bytes(path(), std::string(30, 'z'));
    auto e = entry(20);
    e->truncate_to_size();
    EXPECT_EQ(std::string(20, 'z'), qv_test::read_bytes(path()));
    EXPECT_EQ(20u, e->valid_data_length());

    ASSERT_TRUE(e->reopen());
    e->clear_data();
    EXPECT_EQ(std::string(20, '\0'), qv_test::read_bytes(path()));
    EXPECT_TRUE(e->is_open());
}

TEST_F(FileEntryTest, Progress) {
    auto e = entry(3);
    e->set_bytes_present(1);
    EXPECT_EQ(333, e->progress_permille());
    EXPECT_EQ(33, e->progress_percent());
    e->set_bytes_present(3);
    EXPECT_EQ(1000, e->progress_permille());

    auto zero = entry(0, 0, "z.bin");
    EXPECT_EQ(0, zero->progress_permille());
    ASSERT_TRUE(zero->open_for_write());  // creates the empty file, stays closed
    EXPECT_FALSE(zero->is_open());
    EXPECT_TRUE(present(path("z.bin")));
    EXPECT_EQ(1000, zero->progress_permille());
    // The stamp kept is the created file's own, not a clock read.
    struct stat created {};
    ASSERT_EQ(0, ::stat(path("z.bin").c_str(), &created));
    EXPECT_EQ(static_cast<std::int64_t>(created.st_mtim.tv_sec), zero->last_write_seconds());
    EXPECT_FALSE(zero->changed_on_disk());
}

}  // namespace

namespace {

// A file cut below the data written to it, or removed, while the entry has
// it open loses data: the next transfer fails with the fault's reason and
// closes the file, instead of writing on around a hole or into a file
// nobody sees.
TEST_F(FileEntryTest, AFileCutOrRemovedBehindItsBackFailsTheNextTransfer) {
    struct case_t {
        const char* what;
        std::function<void(const std::string&)> hurt;
        disk_fault_reason_enum reason;
    };
    const case_t cases[] = {
        {"cut to zero", [](const std::string& p) { fs::resize_file(p, 0); }, disk_fault_file_shortened},
        {"removed", [](const std::string& p) { fs::remove(p); }, disk_fault_file_removed},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = entry(1 << 20);
        ASSERT_TRUE(e->open_for_write());
        ASSERT_TRUE(e->write("0123456789abcdef", 4096, 16, false));
        c.hurt(path());
        char buffer[16];
        EXPECT_FALSE(e->write("0123456789abcdef", 8192, 16, false));
        EXPECT_EQ(disk_fault_error(c.reason), e->last_error());
        EXPECT_EQ(c.reason, disk_fault_reason(e->last_error()));
        EXPECT_FALSE(e->is_open());
        // A read of an open file finds it as well.
        e->clear_last_error();
        fs::remove(path());
        ASSERT_TRUE(e->open_for_write());
        ASSERT_TRUE(e->write("0123456789abcdef", 0, 16, false));
        c.hurt(path());
        EXPECT_FALSE(e->read(buffer, 0, 16, false));
        EXPECT_EQ(c.reason, disk_fault_reason(e->last_error()));
        e->close();
        fs::remove(path());
    }
    // Cutting away only length nothing was written to loses nothing.
    auto e = entry(1 << 20);
    ASSERT_TRUE(e->open_for_write());
    ASSERT_TRUE(e->write("0123456789abcdef", 0, 16, false));
    fs::resize_file(path(), 4096);
    EXPECT_TRUE(e->write("0123456789abcdef", 16, 16, false));
}

// Only a file that is there with all its bytes takes its final name.
TEST_F(FileEntryTest, FinishingAFileThatIsGoneOrShortKeepsItsName) {
    for (const bool removed : {true, false}) {
        SCOPED_TRACE(removed ? "removed" : "short");
        auto e = entry(64);
        e->set_unfinished(true);
        ASSERT_TRUE(e->open_for_write());
        e->set_bytes_present(64);
        e->close();
        if (removed) {
            fs::remove(suffixed());
        } else {
            fs::resize_file(suffixed(), 10);
        }
        boost::system::error_code error;
        EXPECT_FALSE(e->finish(error));
        EXPECT_EQ(removed ? disk_fault_file_removed : disk_fault_file_shortened, disk_fault_reason(error));
        EXPECT_TRUE(e->is_unfinished());
        EXPECT_FALSE(present(path()));
        fs::remove(suffixed());
    }
}

}  // namespace

namespace {

// A start clears a file's last error without waiting for the thread that
// holds the file. The clear ends a failure met before it, but never one the
// holder's transfer meets while the clear is asked: that fault is the
// transfer's to tell (it is read back under the lock after the transfer),
// and the window shows it again once the transfer lets the file go.
TEST_F(FileEntryTest, AClearAskedDuringATransferKeepsTheFailureThatTransferMeets) {
    struct case_t {
        const char* what;
        bool failed_before;  // a failure recorded before the holder took the lock
        bool transfer_fails;
        bool error_left;
    };
    const case_t cases[] = {
        {"an earlier failure, the transfer succeeds", true, false, false},
        {"the transfer fails", false, true, true},
        {"an earlier failure, the transfer fails too", true, true, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto e = entry(1 << 20);
        ASSERT_TRUE(e->open_for_write());
        ASSERT_TRUE(e->write("0123456789abcdef", 0, 16, false));
        if (c.failed_before) e->set_last_error(disk_fault_error(disk_fault_file_removed));
        std::promise<void> held_promise, asked_promise;
        std::future<void> held = held_promise.get_future();
        std::shared_future<void> asked = asked_promise.get_future().share();
        bool transferred = false;
        std::thread transfer([&] {
            const auto guard = e->hold();
            held_promise.set_value();
            asked.wait();
            if (c.transfer_fails) fs::resize_file(path(), 0);
            transferred = e->write("0123456789abcdef", 4096, 16, false);
        });
        held.wait();
        e->clear_last_error();
        EXPECT_FALSE(e->shown_state().last_error) << "shown cleared at once";
        asked_promise.set_value();
        transfer.join();
        EXPECT_EQ(!c.transfer_fails, transferred);
        const boost::system::error_code left = [&] {
            const auto guard = e->hold();
            return e->last_error();
        }();
        EXPECT_EQ(c.error_left, static_cast<bool>(left)) << left.message();
        EXPECT_EQ(left, e->shown_state().last_error);
        if (c.transfer_fails) {
            EXPECT_EQ(disk_fault_file_shortened, disk_fault_reason(left));
        }
        e->close();
        fs::remove(path());
    }
}

}  // namespace
