#include "core/bittorrent/files/file_handle_pool.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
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

class FileHandlePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = create_global_context();
        context_->disk.buffered_io = true;
        capacity_was_ = FileHandlePool::instance().capacity();
    }
    void TearDown() override {
        storage_.close_all_files();
        FileHandlePool::instance().set_capacity(capacity_was_);
        destroy_global_context();
    }

    // A torrent of `count` files of `size` bytes; returns the stream.
    std::string load(int count, std::size_t size) {
        std::vector<qv_test::torrent_file_spec_t> files;
        for (int i = 0; i < count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%04d", i);
            files.push_back({{name}, static_cast<std::int64_t>(size)});
        }
        EXPECT_TRUE(storage_.load_from_torrent(qv_test::decode(qv_test::multi_file_torrent("t", files))));
        storage_.set_save_path(dir_.wfile("save/t"));
        storage_.decide_unfinished_suffixes();
        std::string stream(count * size, '\0');
        Core_Common::random_bytes(stream.data(), static_cast<unsigned>(stream.size()));
        return stream;
    }

    // Writes the stream in chunks that straddle file ends, checking after
    // each write that the pool stayed within `most` descriptors.
    void write_all(const std::string& stream, std::size_t most) {
        for (std::size_t at = 0; at < stream.size(); at += 777) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(777, stream.size() - at));
            ASSERT_TRUE(storage_.write_range(stream.data() + at, at, n, false)) << at;
            ASSERT_LE(FileHandlePool::instance().open_count(), most) << at;
        }
    }

    qv_test::TempDir dir_;
    bt_global_context_t* context_ = nullptr;
    std::size_t capacity_was_ = 0;
    qv_test::FakeStorageTask task_;
    Storage storage_{&task_};
};

// Far more files than the pool keeps descriptors: every file stays open for
// the task and every byte lands where it belongs, while the process holds
// at most the pool's capacity of data-file descriptors.
TEST_F(FileHandlePoolTest, ManyFilesShareAFewDescriptors) {
    FileHandlePool::instance().set_capacity(8);
    const std::string stream = load(200, 1000);
    const std::size_t lent_before = FileHandlePool::instance().lent_back_count();
    write_all(stream, 8);  // each write opens the files it touches
    EXPECT_GT(FileHandlePool::instance().lent_back_count(), lent_before + 190);
    for (const auto& entry : storage_.files) EXPECT_TRUE(entry->is_open());

    std::string back(stream.size(), '\0');
    bool all_skipped = true;
    ASSERT_TRUE(storage_.read_range(back.data(), 0, static_cast<std::uint32_t>(back.size()), false, all_skipped));
    EXPECT_TRUE(back == stream);
    storage_.flush_all_files();
    storage_.close_all_files();
    EXPECT_EQ(0u, FileHandlePool::instance().open_count());
    for (int i = 0; i < 200; i += 37) {
        const std::string path = Core_Common::wide_to_utf8(storage_.files[i]->disk_path());
        EXPECT_TRUE(stream.substr(i * 1000, 1000) == qv_test::read_bytes(path)) << path;
    }
}

// The process has fewer descriptors left than the pool would keep: an open
// that the system refuses (EMFILE) is tried again once the pool gave its
// descriptors back, and the download goes on.
TEST_F(FileHandlePoolTest, AnOpenRefusedForLackOfDescriptorsIsTriedAgain) {
    const std::string stream = load(300, 500);
    // The pool lends back once while descriptors are plenty, then the files
    // are closed again. (The sanitized build checks the type behind each
    // kind of virtual call once, through a pipe that it could not open with
    // no descriptor left.)
    FileHandlePool::instance().set_capacity(4);
    ASSERT_TRUE(storage_.write_range(stream.data(), 0, 10 * 500, false));
    ASSERT_GT(FileHandlePool::instance().lent_back_count(), 0u);
    storage_.close_all_files();
    FileHandlePool::instance().set_capacity(capacity_was_);
    rlimit was{};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &was));
    rlimit tight = was;
    tight.rlim_cur = open_descriptors() + 12;  // well below the pool's capacity
    ASSERT_LT(tight.rlim_cur, FileHandlePool::default_capacity);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &tight));
    std::string back(stream.size(), '\0');
    bool all_skipped = true;
    bool written = true, read = false;
    for (std::size_t at = 0; at < stream.size() && written; at += 4096) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(4096, stream.size() - at));
        written = storage_.write_range(stream.data() + at, at, n, false);
    }
    if (written) read = storage_.read_range(back.data(), 0, static_cast<std::uint32_t>(back.size()), false, all_skipped);
    storage_.close_all_files();
    ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &was));
    EXPECT_TRUE(written);
    EXPECT_TRUE(read);
    EXPECT_TRUE(back == stream);
}

}  // namespace
