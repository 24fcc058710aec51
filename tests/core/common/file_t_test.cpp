#include "core/common/file_t.h"

#include "core/common/system_errors.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

using namespace Core_Common;

namespace {

std::string pattern(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251 + 1);
    return s;
}

int code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(boost::system::system_category(), e.code().category());
        return e.code().value();
    }
    return 0;
}

TEST(FileHandle, OpenMissingAndCreate) {
    qv_test::TempDir dir;
    file_t f;
    EXPECT_FALSE(f.is_open());
    EXPECT_TRUE(f.read_only());
    EXPECT_EQ(ENOENT, code_of([&] { f.open(to_path(dir.wfile("missing")), true, false); }));
    EXPECT_FALSE(f.is_open());
    f.open(to_path(dir.wfile("missing")), false, false);
    EXPECT_TRUE(f.is_open());
    EXPECT_FALSE(f.read_only());
    EXPECT_EQ(0u, f.get_length());
    f.close();
    EXPECT_EQ("", qv_test::read_bytes(dir.file("missing")));

    // A count of 0 makes no call, so it works even on a closed handle;
    // anything else fails there with a real code.
    char c = 0;
    EXPECT_EQ(0u, f.read(&c, 0));
    EXPECT_EQ(0u, f.write(&c, 0));
    f.flush();
    EXPECT_EQ(EBADF, code_of([&] { f.read(&c, 1); }));
    EXPECT_EQ(EBADF, code_of([&] { f.get_length(); }));
}

TEST(FileHandle, BufferedPositionedTransfers) {
    qv_test::TempDir dir;
    file_t f;
    f.open(to_path(dir.wfile("f")), false, false);
    EXPECT_TRUE(f.write_at(5, "hello", 5));
    EXPECT_EQ(10u, f.get_length());
    EXPECT_TRUE(f.write_at(0, "abc", 3));
    char buf[5] = {};
    EXPECT_TRUE(f.read_at(5, buf, 5, false));
    EXPECT_EQ("hello", std::string(buf, 5));

    // Verify compares and leaves the buffer alone.
    char same[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_TRUE(f.read_at(5, same, 5, true));
    char other[5] = {'h', 'e', 'L', 'l', 'o'};
    EXPECT_FALSE(f.read_at(5, other, 5, true));
    EXPECT_EQ('L', other[2]);

    // Past the end: an error with a definite code, never a zero one.
    EXPECT_EQ(EIO, code_of([&] { f.read_at(8, buf, 5, false); }));

    f.set_length(4);
    EXPECT_EQ(4u, f.get_length());
    EXPECT_EQ(1u, f.write("Z", 1));  // position left at the new end
    f.seek_to_end();
    EXPECT_EQ(2u, f.write("yz", 2));
    f.close();
    EXPECT_EQ(std::string("abc\0Zyz", 7), qv_test::read_bytes(dir.file("f")));
}

class SectorFile : public ::testing::Test {
protected:
    void SetUp() override { file_t::set_forced_sector_size(512); }
    void TearDown() override { file_t::set_forced_sector_size(0); }

    void open_with(const std::string& content) {
        qv_test::write_bytes(dir.file("s"), content);
        f.open(to_path(dir.wfile("s")), false, true);
        ASSERT_TRUE(f.unbuffered());
        ASSERT_EQ(512u, f.sector_size());
    }

    qv_test::TempDir dir;
    file_t f;
};

TEST_F(SectorFile, ReadsAnyRange) {
    const std::string content = pattern(5000);
    open_with(content);
    struct range_case {
        std::uint64_t offset;
        std::uint32_t size;
    };
    const range_case cases[] = {
        {1000, 10},  {0, 512},    {0, 5000},  {1, 4999}, {100, 1000},
        {511, 2},    {512, 1024}, {700, 3000}, {4990, 10},
    };
    for (const auto& c : cases) {
        // One byte past an aligned start: the middle goes through a bounce block.
        std::vector<char> buf(c.size + 1, '\0');
        EXPECT_TRUE(f.read_at(c.offset, buf.data() + 1, c.size, false)) << c.offset;
        EXPECT_EQ(content.substr(c.offset, c.size), std::string(buf.data() + 1, c.size)) << c.offset;
    }
    // An aligned buffer takes the middle straight.
    {
        std::vector<char> storage(4096 + 512);
        char* aligned = storage.data() + (512 - reinterpret_cast<std::uintptr_t>(storage.data()) % 512) % 512;
        EXPECT_TRUE(f.read_at(24, aligned + 488, 2048, false));
        EXPECT_EQ(content.substr(24, 2048), std::string(aligned + 488, 2048));
    }
}

TEST_F(SectorFile, ShortLastSectorIsAllowedOnlyAtTheEnd) {
    open_with(pattern(1100));
    char buf[200] = {};
    // The tail sector at 1024 holds only 76 bytes: the end of the file explains it.
    EXPECT_TRUE(f.read_at(1000, buf, 100, false));
    EXPECT_EQ(pattern(1100).substr(1000, 100), std::string(buf, 100));
    // Same sector, short because of the end of the file: accepted too.
    EXPECT_TRUE(f.read_at(1030, buf, 50, false));

    file_t plain;
    plain.open(to_path(dir.wfile("s")), false, false);
    plain.set_length(600);
    // A head sector that comes back short must raise: the range goes on.
    std::vector<char> big(1024);
    try {
        f.read_at(520, big.data(), 600, false);
        FAIL() << "no disk read error";
    } catch (const disk_io_error& e) {
        EXPECT_STREQ(L"Disk Read Error", e.text());
    }
    // A middle that comes back short, too.
    EXPECT_THROW(f.read_at(0, big.data(), 1024, false), disk_io_error);
    // A sector wholly past the end is no last partial sector.
    EXPECT_THROW(f.read_at(1100, buf, 10, false), disk_io_error);
}

TEST_F(SectorFile, WritesAreReadModifyWriteOfWholeSectors) {
    open_with("");
    EXPECT_TRUE(f.write_at(0, pattern(100).data(), 100));
    EXPECT_EQ(512u, f.get_length());
    EXPECT_EQ(pattern(100) + std::string(412, '\0'), qv_test::read_bytes(dir.file("s")));

    std::string model = pattern(4000, 3);
    f.close();
    qv_test::write_bytes(dir.file("s"), model);
    f.open(to_path(dir.wfile("s")), false, true);
    struct range_case {
        std::uint64_t offset;
        std::uint32_t size;
    };
    const range_case cases[] = {{10, 20}, {500, 30}, {1000, 1500}, {1024, 512}, {3900, 100}, {1, 3998}};
    unsigned seed = 50;
    for (const auto& c : cases) {
        const std::string data = pattern(c.size + 1, ++seed);
        EXPECT_TRUE(f.write_at(c.offset, data.data() + 1, c.size));
        model.replace(c.offset, c.size, data.substr(1));
        // Whole sectors go to the disk: a tail sector past the end grows the file.
        model.resize(std::max<std::size_t>(model.size(), (c.offset + c.size + 511) / 512 * 512), '\0');
        EXPECT_TRUE(model == qv_test::read_bytes(dir.file("s"))) << c.offset;
    }
    // A partial sector past the end extends the file with zeros to the boundary.
    EXPECT_TRUE(f.write_at(5000, "xyz", 3));
    model.resize(5120, '\0');
    model.replace(5000, 3, "xyz");
    EXPECT_TRUE(model == qv_test::read_bytes(dir.file("s")));
}

TEST_F(SectorFile, VerifyComparesHeadMiddleAndTail) {
    const std::string content = pattern(3000);
    open_with(content);
    std::string expect = content.substr(100, 2000);
    EXPECT_TRUE(f.read_at(100, expect.data(), 2000, true));
    EXPECT_EQ(content.substr(100, 2000), expect);
    for (std::size_t at : {5u, 1000u, 1990u}) {  // head, middle, tail
        std::string differs = content.substr(100, 2000);
        differs[at] ^= 1;
        const std::string before = differs;
        EXPECT_FALSE(f.read_at(100, differs.data(), 2000, true)) << at;
        EXPECT_EQ(before, differs);
    }
    std::string one = content.substr(1000, 10);
    EXPECT_TRUE(f.read_at(1000, one.data(), 10, true));
    one[9] ^= 1;
    EXPECT_FALSE(f.read_at(1000, one.data(), 10, true));
}

TEST_F(SectorFile, LengthsRoundUpToSectors) {
    open_with("");
    f.set_length(1000);
    EXPECT_EQ(1024u, f.get_length());
    EXPECT_EQ(1536u, f.round_up_to_sector(1025));
    EXPECT_EQ(1024u, f.round_down_to_sector(1535));
    EXPECT_EQ(1024u, f.round_up_to_sector(1024));
    f.fast_allocate(1500);
    EXPECT_EQ(1536u, f.get_length());
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.file("s").c_str(), &st));
    EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, 1536u);
}

TEST(FileHandle, RealDirectIo) {
    qv_test::TempDir dir;
    const std::string content = pattern(20000);  // ends inside a sector
    qv_test::write_bytes(dir.file("d"), content);
    file_t f;
    f.open(to_path(dir.wfile("d")), false, true);
    if (!f.direct_io()) GTEST_SKIP() << "the file system refuses O_DIRECT here";
    ASSERT_TRUE(f.unbuffered());
    EXPECT_EQ(get_sector_size(to_path(dir.wfile("d"))), f.sector_size());
    std::vector<char> buf(9000);
    EXPECT_TRUE(f.read_at(1234, buf.data() + 3, 8000, false));
    EXPECT_EQ(content.substr(1234, 8000), std::string(buf.data() + 3, 8000));
    // The last sector of the file is partial: the read stops at the end.
    EXPECT_TRUE(f.read_at(19900, buf.data() + 1, 100, false));
    EXPECT_EQ(content.substr(19900), std::string(buf.data() + 1, 100));
    std::string model = content;
    const std::string data = pattern(7777, 9);
    EXPECT_TRUE(f.write_at(999, data.data(), 7777));
    model.replace(999, 7777, data);
    // A write into that partial sector writes it whole: the file grows to
    // the sector boundary.
    EXPECT_TRUE(f.write_at(19990, "tail", 4));
    model.replace(19990, 4, "tail");
    model.resize(f.round_up_to_sector(model.size()), '\0');
    f.close();
    EXPECT_TRUE(model == qv_test::read_bytes(dir.file("d")));
}

// Where the file system names no direct-I/O alignment (tmpfs), an unbuffered
// open goes on buffered and every range still reads and writes.
TEST(FileHandle, UnbufferedFallsBackWhereTheFileSystemHasNoSectors) {
    if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
    qv_test::TempDir dir("/dev/shm");
    const path_t name = to_path(dir.wfile("m"));
    qv_test::write_bytes(dir.file("m"), pattern(1000));
    if (get_sector_size(name) != 0) GTEST_SKIP() << "this tmpfs reports a direct-I/O alignment";
    file_t f;
    f.open(name, false, true);
    EXPECT_TRUE(f.is_open());
    EXPECT_FALSE(f.unbuffered());
    EXPECT_FALSE(f.direct_io());
    EXPECT_EQ(0u, f.sector_size());
    EXPECT_TRUE(f.write_at(997, "abcdef", 6));
    char buf[6] = {};
    EXPECT_TRUE(f.read_at(997, buf, 6, false));
    EXPECT_EQ("abcdef", std::string(buf, 6));
    f.set_length(1001);  // no rounding without sectors
    EXPECT_EQ(1001u, f.get_length());
}

TEST(FileHandle, DiskFullIsAnError) {
    file_t f;
    f.open(to_path(L"/dev/full"), false, false);
    try {
        f.write_at(0, "x", 1);
        FAIL() << "a write to a full device succeeded";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(ENOSPC, e.code().value());
        EXPECT_TRUE(is_disk_full_error(e.code()));
    }
    EXPECT_NE(0, code_of([&] { f.fast_allocate(4096); }));
}

TEST(FileHandle, ShortWriteIsCompletedOrReported) {
    qv_test::TempDir dir;
    file_t f;
    f.open(to_path(dir.wfile("limited")), false, false);
    const std::string data = pattern(10000);
    int write_code = 0;
    int write_at_code = 0;
    {
        qv_test::FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.ok());
        // The first write stops at 4096 bytes; the rest must fail, not vanish.
        write_code = code_of([&] { f.write(data.data(), 10000); });
        write_at_code = code_of([&] { f.write_at(0, data.data(), 10000); });
    }
    EXPECT_EQ(EFBIG, write_code);
    EXPECT_EQ(EFBIG, write_at_code);
}

TEST(SystemErrors, WindowsCodesAndDefiniteCodes) {
    EXPECT_EQ(ENOENT, errno_from_windows_error(2));
    EXPECT_EQ(ENOSPC, errno_from_windows_error(112));
    EXPECT_EQ(EDQUOT, errno_from_windows_error(39));
    EXPECT_EQ(ECANCELED, errno_from_windows_error(1235));
    EXPECT_EQ(ENOMEM, errno_from_windows_error(1455));
    EXPECT_EQ(ETIMEDOUT, errno_from_windows_error(10060));
    EXPECT_TRUE(is_disk_full_error(system_error_code(errno_from_windows_error(39))));
    EXPECT_FALSE(is_disk_full_error(system_error_code(ENOENT)));
    errno = 0;
    EXPECT_EQ(EIO, code_of([] { throw_last_error(); }));
    errno = EACCES;
    EXPECT_EQ(EACCES, code_of([] { throw_last_error(); }));
}

}  // namespace
