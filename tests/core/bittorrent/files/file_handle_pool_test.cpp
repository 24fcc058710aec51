#include "core/bittorrent/files/file_handle_pool.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/disk_fault.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "core/common/system_errors.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// How a torrent's files lie.
struct layout_t {
    int count = 0;
    std::size_t size = 0;
    // Files in this many folders below the top folder (0: all at the top).
    int folders = 0;
    // Every this many-th file is empty (0: none).
    int empty_every = 0;
};

class FileHandlePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = create_global_context();
        context_->disk.buffered_io = true;
        capacity_was_ = FileHandlePool::instance().capacity();
        ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit_was_));
    }
    void TearDown() override {
        release_held();
        ::setrlimit(RLIMIT_NOFILE, &limit_was_);
        FileHandlePool::instance().set_shortage_wait({});
        if (storage_) storage_->close_all_files();
        FileHandlePool::instance().set_capacity(capacity_was_);
        destroy_global_context();
    }

    // Loads the torrent into a new storage, saved in a folder of its own;
    // returns its byte stream.
    std::string load(const layout_t& layout) {
        if (storage_) storage_->close_all_files();
        storage_ = std::make_unique<Storage>(&task_);
        std::vector<qv_test::torrent_file_spec_t> files;
        std::size_t total = 0;
        for (int i = 0; i < layout.count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d", i);
            std::vector<std::string> path{name};
            if (layout.folders > 0) path.insert(path.begin(), "d" + std::to_string(i % layout.folders));
            const bool empty = layout.empty_every > 0 && i % layout.empty_every == layout.empty_every - 1;
            const std::size_t size = empty ? 0 : layout.size;
            files.push_back({path, static_cast<std::int64_t>(size)});
            total += size;
        }
        EXPECT_TRUE(storage_->load_from_torrent(qv_test::decode(qv_test::multi_file_torrent("t", files))));
        storage_->set_save_path(dir_.wfile("save" + std::to_string(++loads_) + "/t"));
        storage_->decide_unfinished_suffixes();
        std::string stream(total, '\0');
        Core_Common::random_bytes(stream.data(), static_cast<unsigned>(stream.size()));
        return stream;
    }

    // Writes the stream in chunks that straddle file ends, checking after
    // each write that the pool stayed within `most` descriptors.
    void write_all(const std::string& stream, std::size_t most) {
        for (std::size_t at = 0; at < stream.size(); at += 777) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(777, stream.size() - at));
            ASSERT_TRUE(storage_->write_range(stream.data() + at, at, n, false)) << at;
            ASSERT_LE(FileHandlePool::instance().open_count(), most) << at;
        }
    }

    // Writes the stream from `from` on in chunks of 4 KiB; false at the
    // first failed write.
    bool write_from(const std::string& stream, std::size_t from) {
        for (std::size_t at = from; at < stream.size(); at += 4096) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, stream.size() - at));
            if (!storage_->write_range(stream.data() + at, at, n, false)) return false;
        }
        return true;
    }

    // The pool lends back once while descriptors are plenty, with the
    // first `files` files written. (The sanitized build checks the type
    // behind each kind of virtual call once, through a pipe that it could
    // not open with no descriptor left.)
    void lend_back_once(const std::string& stream, std::size_t files, std::size_t size) {
        FileHandlePool::instance().set_capacity(4);
        ASSERT_TRUE(storage_->write_range(stream.data(), 0, static_cast<std::uint32_t>(files * size), false));
        ASSERT_GT(FileHandlePool::instance().lent_back_count(), 0u);
        FileHandlePool::instance().set_capacity(capacity_was_);
    }

    // Leaves the process `spare` descriptors below its soft limit.
    void tighten_limit(std::size_t spare) {
        rlimit tight = limit_was_;
        tight.rlim_cur = open_descriptors() + spare;
        ASSERT_LT(tight.rlim_cur, limit_was_.rlim_cur);
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    }

    // Takes every descriptor the process has left, as a flood of
    // connections would.
    void hold_all_free_descriptors() {
        // A failed write names its fault while every descriptor is held. The
        // sanitizer's check of a polymorphic object it has not met before
        // probes memory through a pipe, which then cannot be made: it is met
        // here first, while a descriptor is still free.
        (void)make_disk_fault(L"", Core_Common::system_error_code(EMFILE));
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd == -1) break;
            held_.push_back(fd);
        }
        ASSERT_EQ(EMFILE, errno);
    }
    void release_held() {
        for (int fd : held_) ::close(fd);
        held_.clear();
    }

    // The first error an entry keeps.
    boost::system::error_code first_file_error() {
        for (const auto& entry : storage_->files()) {
            const auto guard = entry->hold();
            if (entry->last_error()) return entry->last_error();
        }
        return {};
    }

    qv_test::TempDir dir_;
    bt_global_context_t* context_ = nullptr;
    std::size_t capacity_was_ = 0;
    rlimit limit_was_{};
    std::vector<int> held_;
    qv_test::FakeStorageTask task_;
    std::unique_ptr<Storage> storage_;
    int loads_ = 0;
};

// Far more files than the pool keeps descriptors: every file stays open for
// the task and every byte lands where it belongs, while the process holds
// at most the pool's capacity of data-file descriptors.
TEST_F(FileHandlePoolTest, ManyFilesShareAFewDescriptors) {
    FileHandlePool::instance().set_capacity(8);
    const std::string stream = load({200, 1000});
    const std::size_t lent_before = FileHandlePool::instance().lent_back_count();
    write_all(stream, 8);  // each write opens the files it touches
    EXPECT_GT(FileHandlePool::instance().lent_back_count(), lent_before + 190);
    for (const auto& entry : storage_->files()) EXPECT_TRUE(entry->is_open());

    std::string back(stream.size(), '\0');
    bool all_skipped = true;
    ASSERT_TRUE(storage_->read_range(back.data(), 0, static_cast<std::uint32_t>(back.size()), false, all_skipped));
    EXPECT_TRUE(back == stream);
    storage_->flush_all_files();
    storage_->close_all_files();
    EXPECT_EQ(0u, FileHandlePool::instance().open_count());
    for (int i = 0; i < 200; i += 37) {
        const std::string path = Core_Common::wide_to_utf8(storage_->files()[i]->disk_path());
        EXPECT_TRUE(stream.substr(i * 1000, 1000) == qv_test::read_bytes(path)) << path;
    }
}

// The process has fewer descriptors left than the pool would keep, so
// every step that takes one runs short at some file: opening the data
// file, making the torrent's folders, creating an empty file. Each such
// step is tried again once the pool gave its descriptors back, and the
// download goes on: no write fails, nothing is logged as an error, every
// byte is where it belongs.
TEST_F(FileHandlePoolTest, RunningOutOfDescriptorsIsAPassingShortage) {
    struct case_t {
        const char* name;
        layout_t layout;
        // Entries are left open (with their descriptors partly lent back)
        // when the limit tightens, instead of closed.
        bool lent_back_entries;
        // Every file is opened in one batch first, as a start does (empty
        // files are created only then).
        bool open_at_start;
    };
    const case_t cases[] = {
        {"files closed before", {300, 500}, false, false},
        {"entries lent back", {300, 500}, true, false},
        {"in folders, some empty, opened at start", {300, 500, 30, 25}, false, true},
        {"in folders, some empty, entries lent back, opened at start", {300, 500, 30, 25}, true, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = load(c.layout);
        lend_back_once(stream, 10, c.layout.size);
        if (!c.lent_back_entries) storage_->close_all_files();
        unsigned waits = 0;
        FileHandlePool::instance().set_shortage_wait([&](unsigned) { ++waits; });
        tighten_limit(12);  // well below the pool's capacity
        ASSERT_LT(open_descriptors() + 12, FileHandlePool::default_capacity);
        std::vector<std::uint32_t> all(storage_->files().size());
        for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
        const bool opened = !c.open_at_start || storage_->open_files(false, all);
        const bool written = opened && write_from(stream, 0);
        std::string back(stream.size(), '\0');
        bool all_skipped = true;
        const bool read =
            written && storage_->read_range(back.data(), 0, static_cast<std::uint32_t>(back.size()), false, all_skipped);
        const boost::system::error_code error = first_file_error();
        storage_->close_all_files();
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit_was_));
        EXPECT_TRUE(opened) << error.message();
        EXPECT_TRUE(written) << error.message();
        EXPECT_TRUE(read);
        EXPECT_TRUE(back == stream);
        EXPECT_FALSE(error) << error.message();
        EXPECT_TRUE(task_.event_texts(event_data_folder_failed).empty());
        // The pool always had descriptors to give back: nobody waited.
        EXPECT_EQ(0u, waits);
        std::vector<std::size_t> wrong_size;
        for (std::size_t i = 0; i < storage_->files().size(); ++i) {
            const auto& entry = storage_->files()[i];
            if (entry->size() == 0 && !c.open_at_start) continue;
            std::error_code missing;
            const auto size = fs::file_size(Core_Common::wide_to_utf8(entry->disk_path()), missing);
            if (missing || size != entry->size()) wrong_size.push_back(i);
        }
        EXPECT_TRUE(wrong_size.empty()) << wrong_size.size() << " files, the first " << wrong_size.front();
    }
}

// Other parts of the process hold every descriptor and the pool has none
// to give back: the step waits for them to come free, a few times, and
// only a shortage that outlasts the waits reaches the caller. A fault of
// the disk itself (a link where the torrent's folder should be) is
// reported at once, never waited on.
TEST_F(FileHandlePoolTest, AShortageNobodyCanEndIsWaitedOutThenReported) {
    struct case_t {
        const char* name;
        // The wait at which the held descriptors come free; past the last
        // wait: never.
        unsigned freed_at_wait;
        bool link_as_folder;
        int expected_error;  // 0: the writes succeed
        unsigned expected_waits;
    };
    const case_t cases[] = {
        {"freed at the first wait", 0, false, 0, 1},
        {"freed at the last wait", FileHandlePool::shortage_waits - 1, false, 0, FileHandlePool::shortage_waits},
        {"never freed", FileHandlePool::shortage_waits, false, EMFILE, FileHandlePool::shortage_waits},
        {"a link as the torrent's folder", 0, true, ELOOP, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string stream = load({40, 500, 4});
        lend_back_once(stream, 10, 500);
        storage_->close_all_files();
        const std::string folder = Core_Common::wide_to_utf8(storage_->data_folder());
        if (c.link_as_folder) {
            fs::remove_all(folder);
            fs::create_directories(folder + ".elsewhere");
            fs::create_symlink(folder + ".elsewhere", folder);
        }
        std::vector<unsigned> waits;
        FileHandlePool::instance().set_shortage_wait([&](unsigned round) {
            waits.push_back(round);
            if (round == c.freed_at_wait) release_held();
        });
        tighten_limit(12);
        if (!c.link_as_folder) hold_all_free_descriptors();
        const bool written = write_from(stream, 0);
        const boost::system::error_code error = first_file_error();
        release_held();
        storage_->close_all_files();
        ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &limit_was_));
        EXPECT_EQ(c.expected_error == 0, written);
        EXPECT_EQ(c.expected_error, error.value()) << error.message();
        ASSERT_EQ(c.expected_waits, waits.size());
        for (unsigned i = 0; i < waits.size(); ++i) EXPECT_EQ(i, waits[i]);
        if (c.link_as_folder) {
            EXPECT_TRUE(fs::is_empty(folder + ".elsewhere"));
            fs::remove(folder);
        }
    }
}

}  // namespace
