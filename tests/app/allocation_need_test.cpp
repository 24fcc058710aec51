// What a download still needs of its volume, from the files as they lie:
// one allocated in full needs nothing more, under either of its names; a
// sparse one of full length needs what it has not written; a missing one
// its length; a skipped one nothing.
#include "app/allocation_need.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

constexpr std::uint64_t mib = 1024 * 1024;

Core_BitTorrent::task_file_t file_of(const std::string& name, std::uint64_t size, std::int32_t priority = 0) {
    Core_BitTorrent::task_file_t file;
    file.relative_path = std::wstring(name.begin(), name.end());
    file.size = size;
    file.priority = priority;
    return file;
}

// A file of `size` bytes holding `written` bytes at its start: allocated in
// full, or sparse beyond what was written. False when the volume cannot
// allocate.
bool make_file(const std::string& path, std::uint64_t size, std::uint64_t written, bool allocate) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (ok && allocate) ok = ::posix_fallocate(fd, 0, static_cast<off_t>(size)) == 0;
    const std::string data(written, 'x');
    if (ok && written > 0) ok = ::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
    ::close(fd);
    return ok;
}

TEST(AllocationNeed, CountsOnlyWhatTheVolumeDoesNotHoldYet) {
    qv_test::TempDir dir;
    if (!make_file(dir.file("whole.qm!"), 2 * mib, 0, true)) GTEST_SKIP() << "this volume cannot preallocate";
    ASSERT_TRUE(make_file(dir.file("final"), mib, 0, true));
    ASSERT_TRUE(make_file(dir.file("sparse.qm!"), 4 * mib, mib, false));

    EXPECT_EQ(bytes_still_to_allocate({file_of("whole", 2 * mib), file_of("final", mib)}, dir.wfile("")), 0u);
    EXPECT_EQ(bytes_still_to_allocate({file_of("missing", 3 * mib)}, dir.wfile("")), 3 * mib);
    EXPECT_EQ(bytes_still_to_allocate({file_of("missing", 3 * mib, -1)}, dir.wfile("")), 0u);
    // A file on disk longer than its torrent length holds all it needs.
    EXPECT_EQ(bytes_still_to_allocate({file_of("whole", mib)}, dir.wfile("")), 0u);
    // The written mebibyte is held, the sparse rest is not (a volume may
    // round to its blocks).
    const std::uint64_t sparse = bytes_still_to_allocate({file_of("sparse", 4 * mib)}, dir.wfile(""));
    EXPECT_LE(sparse, 3 * mib);
    EXPECT_GE(sparse, 3 * mib - 256 * 1024);
    // The same files under another folder: all still to allocate.
    EXPECT_EQ(bytes_still_to_allocate({file_of("whole", 2 * mib)}, dir.wfile("elsewhere")), 2 * mib);
}

}  // namespace
