/*
 * Runs the file helpers on real files in a temporary folder, then checks the functions that work
 * on names alone. The fixture tests prepare files through the support helpers or direct system
 * calls, call the function under test, and look at the outcome by another route such as stat, a
 * directory listing or the raw bytes. Failures are judged by the errno they leave and by what
 * stays untouched, so errno is cleared before each call whose code is checked. Some tests skip
 * themselves where the machine lacks what they need.
 */
#include "core/common/file_system.h"

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Core_Common;

namespace {

// Sorted because a directory iterator gives no fixed order. The tests compare the whole list, so a
// leftover temporary file shows up as an extra name.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Each line of /proc/meminfo is a label, a number and mostly a unit: the loop reads the first two
// and ignore() drops the rest of the line. The shift by 10 turns KiB into bytes. If the file or
// the label is missing the result is 0, which makes the caller skip its test.
std::uint64_t available_memory() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    while (in >> key >> kib) {
        if (key == "MemAvailable:") return kib << 10;
        in.ignore(64, '\n');
    }
    return 0;
}

// GoogleTest builds a new fixture object for each test, so each one has its own TempDir and no
// test depends on files left by another.
class FileSystem : public ::testing::Test {
protected:
    path_t p(const std::string& name) const { return to_path(dir.wfile(name)); }
    qv_test::TempDir dir;
};

TEST_F(FileSystem, KindsAndFolders) {
    qv_test::write_bytes(dir.file("f"), "x");
    EXPECT_TRUE(is_regular_file(p("f")));
    EXPECT_FALSE(is_directory(p("f")));
    EXPECT_TRUE(is_directory(to_path(dir.wfile(""))));
    EXPECT_FALSE(is_regular_file(p("missing")));
    ASSERT_EQ(0, ::symlink(dir.path().c_str(), dir.file("link").c_str()));
    EXPECT_TRUE(is_directory(p("link")));  // a linked folder counts as a folder

    // The backslash counts as a separator here: the call makes three nested folders, not one whose
    // name contains a backslash.
    EXPECT_TRUE(make_directories(p("a/b\\c")));
    EXPECT_TRUE(is_directory(p("a/b/c")));
    // Folders that already exist are a success, also with a trailing separator, and so is an empty
    // path, where there is nothing to make.
    EXPECT_TRUE(make_directories(p("a/b/c/")));
    EXPECT_TRUE(make_directories(path_t()));
    // Each refusal says why: a file in the way is no folder (not "exists"),
    // a dangling link leads to nothing, a looping one loops.
    ASSERT_EQ(0, ::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()));
    ASSERT_EQ(0, ::symlink(dir.file("loop").c_str(), dir.file("loop").c_str()));
    const struct {
        const char* path;
        int error;
    } refused[] = {{"f/sub", ENOTDIR}, {"f", ENOTDIR}, {"dangling/sub", ENOENT}, {"loop/sub", ELOOP}};
    for (const auto& r : refused) {
        // The first two cases expect the same code, so without this reset a call that forgot to
        // set errno could pass on the value left by the one before.
        errno = 0;
        EXPECT_FALSE(make_directories(p(r.path))) << r.path;
        EXPECT_EQ(r.error, errno) << r.path << ": " << std::strerror(errno);
    }
    // make_directory makes only the last level, unlike make_directories above.
    EXPECT_FALSE(make_directory(p("x/y")));  // missing parent

    // The result tells whether the name is free of a directory afterwards, not whether something
    // was removed. That is why a folder with contents fails while a missing name and a regular
    // file succeed.
    EXPECT_FALSE(remove_directory(p("a")));  // not empty
    EXPECT_TRUE(remove_directory(p("a/b/c")));
    EXPECT_FALSE(is_directory(p("a/b/c")));
    EXPECT_TRUE(remove_directory(p("a/b/c")));  // nothing to remove
    EXPECT_TRUE(remove_directory(p("f")));      // no directory
    EXPECT_TRUE(is_regular_file(p("f")));

    EXPECT_TRUE(remove_file(p("f")));
    EXPECT_FALSE(is_regular_file(p("f")));
    // The second removal finds no file and still succeeds, by the same rule as for folders.
    EXPECT_TRUE(remove_file(p("f")));
}

TEST_F(FileSystem, RenameReplacesOrRefuses) {
    qv_test::write_bytes(dir.file("a"), "A");
    qv_test::write_bytes(dir.file("b"), "B");
    EXPECT_TRUE(rename_path(p("a"), p("b")));
    EXPECT_EQ("A", qv_test::read_bytes(dir.file("b")));
    EXPECT_FALSE(is_regular_file(p("a")));
    // The first rename moved "a" away, so this one fails for want of a source.
    EXPECT_FALSE(rename_path(p("a"), p("c")));

    qv_test::write_bytes(dir.file("a"), "A2");
    errno = 0;
    EXPECT_FALSE(rename_path_no_replace(p("a"), p("b")));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ("A", qv_test::read_bytes(dir.file("b")));
    // The refused rename must have left "a" in place, otherwise there would be nothing to move
    // here.
    EXPECT_TRUE(rename_path_no_replace(p("a"), p("c")));
    EXPECT_EQ("A2", qv_test::read_bytes(dir.file("c")));
    EXPECT_FALSE(is_regular_file(p("a")));
}

TEST_F(FileSystem, CopyOverKeepsContentModeAndTime) {
    const std::string data(100000, 'q');
    qv_test::write_bytes(dir.file("src"), data);
    ASSERT_EQ(0, ::chmod(dir.file("src").c_str(), 0640));
    // The first entry is the access time and the second the modification time, so the copy must
    // report 1200000000. Both lie far in the past, so a copy that kept its own time of writing
    // would be noticed.
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("src").c_str(), times, 0));
    qv_test::write_bytes(dir.file("dst"), "old");
    // The destination comes first. It already exists with its own mode and contents, so both have
    // to be overwritten.
    EXPECT_TRUE(copy_file_over(p("dst"), p("src")));
    EXPECT_TRUE(qv_test::read_bytes(dir.file("dst")) == data);
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.file("dst").c_str(), &st));
    // The mask drops the file type bits that st_mode also carries and keeps the permission bits.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(1200000000, modified_time_or_zero(p("dst")));

    EXPECT_FALSE(copy_file_over(p("dst2"), p("missing")));
    EXPECT_FALSE(copy_file_over(p("dst3"), to_path(dir.wfile(""))));  // a folder is no file
    EXPECT_FALSE(is_regular_file(p("dst3")));
}

TEST_F(FileSystem, ListFilesGivesRegularFilesOnly) {
    qv_test::write_bytes(dir.file("one"), "1");
    qv_test::write_bytes(dir.file("two.txt"), "2");
    // Neither the folder itself nor the file inside it may be listed: the listing does not
    // descend.
    make_directory(p("sub"));
    qv_test::write_bytes(dir.file("sub/deep"), "3");
    // The stale entry shows that the list is replaced, not appended to.
    std::vector<path_t> out{to_path(L"stale")};
    ASSERT_TRUE(list_files(to_path(dir.wfile("")), out));
    std::vector<std::wstring> names;
    for (const auto& f : out) names.push_back(path_file_name(f));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::wstring>{L"one", L"two.txt"}), names);
    EXPECT_TRUE(path_text_equal(out[0], path_join(to_path(dir.wfile("")), to_path(path_file_name(out[0])))));
    errno = 0;
    // A failed listing empties the output, unlike read_file, which leaves its buffer as it was.
    EXPECT_FALSE(list_files(p("one"), out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(ENOTDIR, errno);
    errno = 0;
    EXPECT_FALSE(list_files(p("missing"), out));
    EXPECT_EQ(ENOENT, errno);

    // A name that is not UTF-8 comes back as a path that opens the same file.
    qv_test::write_bytes(dir.file("caf\xE9"), "latin1");
    ASSERT_TRUE(list_files(to_path(dir.wfile("")), out));
    bool found = false;
    for (const auto& f : out) {
        // The file is recognised by its contents, since byte E9 followed by the end of the name is
        // not valid UTF-8 and has no obvious wide spelling to compare with.
        std::vector<char> bytes;
        if (read_file(f, bytes) && std::string(bytes.begin(), bytes.end()) == "latin1") found = true;
    }
    EXPECT_TRUE(found);
}

TEST_F(FileSystem, ReadAndWriteWholeFiles) {
    std::vector<char> out{'x'};
    errno = 0;
    EXPECT_FALSE(read_file(p("missing"), out));
    EXPECT_EQ(ENOENT, errno);
    // A failed read must not touch the caller's buffer.
    EXPECT_EQ(std::vector<char>{'x'}, out);

    EXPECT_TRUE(write_file(p("log"), true, "one "));  // append creates
    EXPECT_TRUE(write_file(p("log"), true, "two"));
    EXPECT_EQ("one two", qv_test::read_bytes(dir.file("log")));
    EXPECT_TRUE(write_file(p("log"), false, "new"));  // replaces
    EXPECT_EQ("new", qv_test::read_bytes(dir.file("log")));
    ASSERT_TRUE(read_file(p("log"), out));
    EXPECT_EQ("new", std::string(out.begin(), out.end()));
    EXPECT_TRUE(write_file(p("empty"), false, ""));
    // The buffer still holds "new" from the read before, so an empty file has to clear it.
    ASSERT_TRUE(read_file(p("empty"), out));
    EXPECT_TRUE(out.empty());

    // Replacing keeps the old file's permissions and leaves no temporary behind.
    ASSERT_EQ(0, ::chmod(dir.file("log").c_str(), 0600));
    EXPECT_TRUE(write_file(p("log"), false, "newer"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.file("log").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_EQ((std::vector<std::string>{"empty", "log"}), entries(dir.path()));

    // Missing parent folders are not created, neither for replacing nor for appending.
    EXPECT_FALSE(write_file(p("no/such/folder/f"), false, "x"));
    EXPECT_FALSE(write_file(p("no/such/folder/f"), true, "x"));
}

TEST_F(FileSystem, FailedReplaceLeavesTheOldFileIntact) {
    const std::string old_content = "<Settings version=\"1\"/>";
    qv_test::write_bytes(dir.file("settings.xml"), old_content);
    bool replaced = true;
    bool appended = true;
    int error = 0;
    {
        // Both writes run while the limit object lives and are judged after the block. 5000 bytes
        // cannot fit under 1000, so each must fail. The error code is copied at once because the
        // append that follows may change errno.
        qv_test::FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.ok());
        errno = 0;
        replaced = write_file(p("settings.xml"), false, std::string(5000, 'n'));
        error = errno;
        appended = write_file(p("settings.xml"), true, std::string(5000, 'a'));
    }
    EXPECT_FALSE(replaced);
    EXPECT_EQ(EFBIG, error);
    // The append may have added some bytes before it hit the limit, so the check below compares
    // only the 23 characters of the old text.
    EXPECT_FALSE(appended);  // a short append is a failure too
    // The old contents survive the failed replace; the temporary is gone.
    EXPECT_EQ(old_content, qv_test::read_bytes(dir.file("settings.xml")).substr(0, old_content.size()));
    EXPECT_EQ(std::vector<std::string>{"settings.xml"}, entries(dir.path()));
}

TEST_F(FileSystem, ReadOnlyFileIsNeitherReplacedNorAppendedTo) {
    qv_test::write_bytes(dir.file("kept.xml"), "old");
    // Renaming a temporary over a file needs write permission on the folder, not on the file, so
    // the replace has to respect the flag by itself.
    ASSERT_TRUE(set_read_only(p("kept.xml"), true));
    for (const bool append : {false, true}) {
        errno = 0;
        EXPECT_FALSE(write_file(p("kept.xml"), append, "new")) << append;
        EXPECT_EQ(EACCES, errno) << append;
    }
    EXPECT_EQ("old", qv_test::read_bytes(dir.file("kept.xml")));
    EXPECT_EQ(std::vector<std::string>{"kept.xml"}, entries(dir.path()));
    ASSERT_TRUE(set_read_only(p("kept.xml"), false));
    // The same call now succeeds, which shows that the flag alone caused the refusals.
    EXPECT_TRUE(write_file(p("kept.xml"), false, "new"));
    EXPECT_EQ("new", qv_test::read_bytes(dir.file("kept.xml")));
}

TEST_F(FileSystem, ReplaceWritesThroughASymbolicLink) {
    make_directory(p("real"));
    qv_test::write_bytes(dir.file("real/settings.xml"), "old");
    // The target is relative, so the system resolves it from the folder that holds the link, not
    // from the working directory.
    ASSERT_EQ(0, ::symlink("real/settings.xml", dir.file("link.xml").c_str()));
    ASSERT_TRUE(write_file(p("link.xml"), false, "new"));
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and could not tell whether the link had
    // been replaced by a regular file.
    ASSERT_EQ(0, ::lstat(dir.file("link.xml").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("new", qv_test::read_bytes(dir.file("real/settings.xml")));
    EXPECT_EQ(std::vector<std::string>{"settings.xml"}, entries(dir.file("real")));
}

TEST_F(FileSystem, ReadsFilesOf4GiBAndMore) {
    // A sparse file just past 4 GiB: every byte must arrive, not the low 32
    // bits' worth. The file takes hardly any room on disk, but the contents
    // land in memory (and under the address sanitizer in its shadow too), so
    // the test needs that memory free beside the tests running next to it.
    const std::uint64_t big = (std::uint64_t(1) << 32) + 1;
    if (available_memory() < (std::uint64_t(10) << 30)) GTEST_SKIP() << "less than 10 GiB of memory free";
    qv_test::write_bytes(dir.file("big"), "");
    if (::truncate(dir.file("big").c_str(), static_cast<off_t>(big)) != 0) {
        GTEST_SKIP() << "the temporary folder cannot hold a file past 4 GiB: " << std::strerror(errno);
    }
    {
        // Opening for both input and output keeps the contents; output alone would truncate the
        // file and lose the size just set.
        std::fstream f(dir.file("big"), std::ios::in | std::ios::out | std::ios::binary);
        // The marks sit on both sides of the 32-bit boundary: '!' at offset 2^32, the last byte,
        // and '?' at 2^32 - 1.
        f.seekp(static_cast<std::streamoff>(big - 1));
        f.put('!');
        f.seekp(static_cast<std::streamoff>((std::uint64_t(1) << 32) - 1));
        f.put('?');
    }
    std::vector<char> out;
    ASSERT_TRUE(read_file(p("big"), out));
    // A size cut to its low 32 bits would be 1 here.
    ASSERT_EQ(big, out.size());
    EXPECT_EQ('!', out.back());
    EXPECT_EQ('?', out[(std::uint64_t(1) << 32) - 1]);
    // This byte lies in the part that was never written, which reads as zero.
    EXPECT_EQ('\0', out[std::uint64_t(1) << 31]);
}

// A file whose contents end before the size it reports (the kernel's
// attribute files report a whole page) reads short: that is a failure, not
// a file padded with zeros.
TEST_F(FileSystem, ShortReadIsAFailure) {
    std::string shorter;
    for (const char* candidate :
         {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
        std::uint64_t size = 0;
        // A candidate serves only if it really yields fewer bytes than its reported size, for
        // example 4096 reported and 4 read.
        if (get_file_size(to_path(system_name_to_wide(candidate)), size) &&
            qv_test::read_bytes(candidate).size() < size) {
            shorter = candidate;
            break;
        }
    }
    if (shorter.empty()) GTEST_SKIP() << "no file here reports more bytes than it holds";
    std::vector<char> out{'x'};
    errno = 0;
    EXPECT_FALSE(read_file(to_path(system_name_to_wide(shorter)), out));
    // Meeting the end of a file early sets no errno of its own, so read_file has to supply a code
    // itself.
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(std::vector<char>{'x'}, out);
}

TEST_F(FileSystem, SizesTimesAndReadOnly) {
    qv_test::write_bytes(dir.file("f"), "12345");
    std::uint64_t size = 0;
    EXPECT_TRUE(get_file_size(p("f"), size));
    EXPECT_EQ(5u, size);
    EXPECT_EQ(5u, file_size_or_zero(p("f")));
    errno = 0;
    // A folder has no file size: the call refuses it with the same code as a missing name.
    EXPECT_FALSE(get_file_size(to_path(dir.wfile("")), size));  // a folder
    EXPECT_EQ(ENOENT, errno);
    EXPECT_EQ(0u, file_size_or_zero(p("missing")));
    const struct timespec times[2] = {{1300000000, 0}, {1300000123, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("f").c_str(), times, 0));
    std::int64_t t = 0;
    EXPECT_TRUE(get_modified_time(p("f"), t));
    EXPECT_EQ(1300000123, t);
    EXPECT_EQ(0, modified_time_or_zero(p("missing")));
    errno = 0;
    EXPECT_FALSE(get_modified_time(p("missing"), t));
    EXPECT_EQ(ENOENT, errno);
    // The stamp tells a write within the same second apart.
    const struct timespec within[2] = {{1300000000, 0}, {1300000123, 456789}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("f").c_str(), within, 0));
    file_stamp_t stamp;
    EXPECT_TRUE(get_file_stamp(p("f"), stamp));
    // The fields are size, seconds and nanoseconds. Only the last differs from the time set
    // before, so whole seconds would not show the change.
    EXPECT_EQ((file_stamp_t{5, 1300000123, 456789}), stamp);
    EXPECT_EQ(stamp, file_stamp_or_zero(p("f")));
    // An all-zero stamp stands for "no such file", and a folder gives the same.
    EXPECT_EQ(file_stamp_t{}, file_stamp_or_zero(p("missing")));
    EXPECT_EQ(file_stamp_t{}, file_stamp_or_zero(to_path(dir.wfile(""))));  // a folder

    EXPECT_FALSE(is_read_only(p("f")));
    EXPECT_TRUE(set_read_only(p("f"), true));
    EXPECT_TRUE(is_read_only(p("f")));
    struct stat st {};
    ASSERT_EQ(0, ::stat(dir.file("f").c_str(), &st));
    // 0222 covers the write bits of owner, group and others; all three must be cleared.
    EXPECT_EQ(0u, st.st_mode & 0222);
    EXPECT_TRUE(set_read_only(p("f"), false));
    EXPECT_FALSE(is_read_only(p("f")));
    EXPECT_FALSE(set_read_only(p("missing"), true));
    // A missing file does not count as read-only, even though setting the flag on it fails.
    EXPECT_FALSE(is_read_only(p("missing")));
}

TEST(FileNames, SafeNamesAndShortening) {
    std::wstring name = L"a:b*c<d>|e?.txt";
    // Angle brackets turn into square ones and a double quote into a single one; the other
    // replaced characters, including both separators, become underscores. The control character in
    // the second name stays.
    make_safe_file_name(name);
    EXPECT_EQ(L"a_b_c[d]_e_.txt", name);
    name = L"say \"hi\" /\\\x01";
    make_safe_file_name(name);
    EXPECT_EQ(L"say 'hi' __\x01", name);

    EXPECT_EQ(L"short.mkv", shorten_file_name(L"short.mkv"));
    // 100 CJK characters are 300 bytes on disk: the stem gives way, the
    // extension stays, and no character is cut in half.
    const std::wstring cjk(100, L'\u4E2D');
    // The limit is 255 bytes. The extension takes 4, leaving 251, and 251 / 3 gives 83 whole
    // characters: 83 * 3 + 4 = 253 bytes. An 84th would make 256.
    const std::wstring shortened = shorten_file_name(cjk + L".mkv");
    EXPECT_EQ(std::wstring(83, L'\u4E2D') + L".mkv", shortened);
    EXPECT_LE(wide_to_system_name(shortened).size(), 255u);
    EXPECT_EQ(std::wstring(255, L'x'), shorten_file_name(std::wstring(300, L'x')));
    // A leading dot does not start an extension. Otherwise the whole name would count as one, with
    // no stem left to shorten.
    EXPECT_EQ(L"." + std::wstring(254, L'y'), shorten_file_name(L"." + std::wstring(300, L'y')));
    EXPECT_EQ(L"/already/plain", path_for_shell(L"/already/plain"));
}

TEST(FileNames, TypesByExtension) {
    struct type_case {
        const wchar_t* ext;
        file_type_enum type;
    };
    // The numbered archive parts need at least two digits after ".r", so ".r7" and ".rx1" do not
    // match. The lookup expects lower case, which is why ".RAR" is not recognised here.
    const type_case cases[] = {
        {L".exe", file_type_executable}, {L".xpi", file_type_executable}, {L".mkv", file_type_video},
        {L".m2ts", file_type_video},     {L".flac", file_type_audio},     {L".png", file_type_image},
        {L".zip", file_type_archive},    {L".r07", file_type_archive},    {L".r123", file_type_archive},
        {L".r7", file_type_other},       {L".RAR", file_type_other},      {L".rx1", file_type_other},
        {L".iso", file_type_disc_image}, {L".nrg", file_type_disc_image}, {L"", file_type_other},
        {L".txt", file_type_other},
    };
    for (const auto& c : cases) EXPECT_EQ(c.type, file_type_from_extension(c.ext)) << c.ext;
    // get_file_type accepts upper case, so it has to fold the extension before the type is looked
    // up.
    EXPECT_EQ(file_type_archive, get_file_type(to_path(L"/dl/X.RAR")));
    EXPECT_EQ(file_type_video, get_file_type(to_path(L"Movie.MKV")));
    EXPECT_EQ(file_type_other, get_file_type(to_path(L"/dl/noext")));
}

// The system ends a name at its first NUL; a name holding one must not reach
// the file that its first part names.
TEST_F(FileSystem, NameWithANulCharacterNamesNoFile) {
    qv_test::write_bytes(dir.file("victim"), "kept");
    std::wstring name = dir.wfile("victim");
    // The NUL is appended as a single character, since a literal containing it would end there. A
    // system call given this text would see only the path of "victim".
    name += L'\0';
    name += L".part";
    const path_t cut(name);
    EXPECT_EQ("", path_to_system(cut));
    EXPECT_FALSE(write_file(cut, false, "overwritten"));
    EXPECT_FALSE(write_file(cut, true, "appended"));
    std::vector<char> out;
    EXPECT_FALSE(read_file(cut, out));
    remove_file(cut);  // nothing there to remove: the victim stays
    EXPECT_EQ("kept", qv_test::read_bytes(dir.file("victim")));
}

}  // namespace
