#include "core/common/folder_beneath.h"
#include "core/common/file_system_sync.h"

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <sys/stat.h>

using namespace Core_Common;

namespace {

namespace fs = std::filesystem;

void put(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    qv_test::write_bytes(path, data);
}

// Files of two folders below a root, a file outside it, and links into the
// outside: a folder link below the root, and a link standing at a file's
// name.
class BeneathTree : public ::testing::Test {
protected:
    void SetUp() override {
        put(dir.file("root/a/x.part"), "xx");
        put(dir.file("root/a/y.part"), "yyy");
        put(dir.file("root/a/y"), "someone else's");
        put(dir.file("root/b/z.part"), "z");
        put(dir.file("outside/victim"), "original");
        fs::create_symlink(dir.file("outside"), dir.file("root/linked"));
        fs::create_symlink(dir.file("outside/victim"), dir.file("root/b/w.part"));
    }
    qv_test::TempDir dir;
    const path_t root = to_path(dir.wfile("root"));
};

// Worked through one held folder the way finishing a download goes through
// its files: each is looked at and renamed in its own folder, and nothing
// is reached through a link.
TEST_F(BeneathTree, AHeldFolderLooksAtAndRenamesFilesInTheirOwnFolders) {
    FolderBeneath folder;
    std::string name;
    struct stat st {};
    ASSERT_EQ(0, folder.hold_parent(root, path_t(L"a/x.part"), name));
    EXPECT_EQ("x.part", name);
    ASSERT_EQ(0, folder.look(name, st));
    EXPECT_EQ(2, st.st_size);
    EXPECT_EQ(0, folder.rename_file(name, st, "x"));
    // The next file of the same folder, whose final name is taken: never
    // replaced.
    ASSERT_EQ(0, folder.hold_parent(root, path_t(L"a/y.part"), name));
    EXPECT_EQ("y.part", name);
    ASSERT_EQ(0, folder.look(name, st));
    EXPECT_EQ(EEXIST, folder.rename_file(name, st, "y"));
    // Another folder, and a link standing at a file's name there.
    ASSERT_EQ(0, folder.hold_parent(root, path_t(L"b/z.part"), name));
    ASSERT_EQ(0, folder.look(name, st));
    EXPECT_EQ(1, st.st_size);
    EXPECT_EQ(0, folder.rename_file(name, st, "z"));
    ASSERT_EQ(0, folder.hold_parent(root, path_t(L"b/w.part"), name));
    ASSERT_EQ(0, folder.look(name, st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ELOOP, folder.rename_file(name, st, "w"));
    // A folder link on the way, and a path climbing out, hold nothing.
    EXPECT_EQ(ELOOP, folder.hold_parent(root, path_t(L"linked/victim"), name));
    EXPECT_EQ(-1, folder.descriptor());
    EXPECT_EQ(EXDEV, folder.hold_parent(root, path_t(L"../outside/victim"), name));
    EXPECT_EQ(EBADF, folder.look("victim", st));

    EXPECT_EQ("xx", qv_test::read_bytes(dir.file("root/a/x")));
    EXPECT_EQ("yyy", qv_test::read_bytes(dir.file("root/a/y.part")));
    EXPECT_EQ("someone else's", qv_test::read_bytes(dir.file("root/a/y")));
    EXPECT_EQ("z", qv_test::read_bytes(dir.file("root/b/z")));
    EXPECT_TRUE(fs::is_symlink(dir.file("root/b/w.part")));
    EXPECT_EQ("original", qv_test::read_bytes(dir.file("outside/victim")));
}

// Regular files below the root are covered by their file system's sync;
// what is not there, a link, or a file reached through a folder link is
// left to a sync of its own (where the caller meets the error).
TEST_F(BeneathTree, AFileSystemSyncCoversRegularFilesBelowTheRootOnly) {
    FileSystemSync sync;
    EXPECT_TRUE(sync.covers(root, path_t(L"a/x.part")));
    EXPECT_TRUE(sync.covers(root, path_t(L"a/y")));
    EXPECT_TRUE(sync.covers(root, path_t(L"b/z.part")));
    EXPECT_FALSE(sync.covers(root, path_t(L"a/missing")));
    EXPECT_FALSE(sync.covers(root, path_t(L"b/w.part")));
    EXPECT_FALSE(sync.covers(root, path_t(L"linked/victim")));
    EXPECT_FALSE(sync.covers(root, path_t(L"../outside/victim")));
}

}  // namespace
