// Deleting a stopped task's data over real files: only the task's own files
// under its data folder go, a folder only once it is empty, a file reached
// through a link to another place stays and is reported, and the detail and
// .torrent files go on request. The removal runs on the storage thread, what
// could not go told to the task's event log, except at the program's end,
// once the task's queued work is finished: then at once, with its answer.
#include "core/bittorrent/pieces/piece_part_list.h"
#include "core/common/owner_thread_waits.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/storage_gate.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/support/file_permissions_enforced.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

class TaskDeleteFilesTest : public BitTorrentTaskTest {
protected:
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        torrent_ = make_torrent({{"a.bin", random_content(70000)},
                                 {"d/b.bin", random_content(30000)},
                                 {"d/e/c.bin", random_content(20000)}});
        ASSERT_TRUE(load(torrent_));
    }
    // Where each file of the task lies on disk now.
    std::vector<fs::path> file_paths() {
        std::vector<task_file_t> files;
        owner_->get_file_list(files);
        std::vector<fs::path> paths;
        for (const task_file_t& f : files)
            paths.push_back(fs::path(dir_.file("save/content")) /
                            Core_Common::wide_to_utf8(f.relative_path + f.unfinished_suffix));
        return paths;
    }
    // A run that stores the first piece, so that the task's files, its detail
    // file and its piece record exist.
    void download_a_little() {
        start();
        deliver(0);
        settle();
        stop();
        for (const fs::path& p : file_paths()) ASSERT_TRUE(fs::exists(p)) << p;
        ASSERT_TRUE(fs::exists(dir_.file("detail.xml")));
        ASSERT_GT(task().piece_manage().downloaded_bytes(), 0u);
    }
    // As the remote panel deletes: the answer true at once, the files gone on
    // the storage thread, what could not go told to the task's event log.
    void delete_and_settle(bool zero_sized_only, bool downloaded, bool detail_and_torrent) {
        const std::uint64_t calls = Core_Common::owner_blocking_calls();
        EXPECT_TRUE(owner_->delete_files(zero_sized_only, downloaded, detail_and_torrent));
        EXPECT_EQ(calls, Core_Common::owner_blocking_calls()) << "nothing removed or looked at on this thread";
        pump();
    }
    // Runs the deletion with the task's folder d read-only and the calling
    // thread held to file permissions even as root, so that d/b.bin cannot
    // go; its answer.
    bool delete_with_folder_d_read_only(const std::function<bool()>& deletion) {
        const std::string folder = dir_.file("save/content/d");
        EXPECT_EQ(0, ::chmod(folder.c_str(), 0555));
        bool removed = true;
        {
            FilePermissionsEnforced enforced;
            EXPECT_TRUE(enforced.enforced());
            removed = deletion();
        }
        ::chmod(folder.c_str(), 0755);
        return removed;
    }
    std::string torrent_;
};

TEST_F(TaskDeleteFilesTest, DownloadedFilesGoAndFoldersStayWhileTheyHoldOtherFiles) {
    download_a_little();
    write_bytes(dir_.file("save/content/d/notes.txt"), "not the task's");
    write_bytes(dir_.file("save/content/d/e/Thumbs.db"), "thumbnails");
    const std::vector<fs::path> paths = file_paths();

    delete_and_settle(false, true, false);
    for (const fs::path& p : paths) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(dir_.file("save/content/d/e"))) << "left empty once its thumbnails went";
    EXPECT_EQ("not the task's", read_bytes(dir_.file("save/content/d/notes.txt")));
    EXPECT_TRUE(fs::exists(dir_.file("save/content")));
    EXPECT_FALSE(fs::exists(Core_Common::wide_to_utf8(task().piece_part_path())));
    // The kept detail file no longer claims the data: the next run starts
    // from zero.
    ASSERT_TRUE(fs::exists(dir_.file("detail.xml")));
    make_task();
    ASSERT_TRUE(load(torrent_));
    ASSERT_TRUE(owner_->task_detail_file_load());
    task_status_t status;
    owner_->get_task_status(status);
    EXPECT_EQ(0, status.bytes_done);
    EXPECT_EQ(0, status.progress_all);

    // Once nothing else is left the folders go as well.
    fs::remove(dir_.file("save/content/d/notes.txt"));
    delete_and_settle(false, true, true);
    EXPECT_FALSE(fs::exists(dir_.file("save/content")));
    EXPECT_TRUE(fs::exists(dir_.file("save")));
}

TEST_F(TaskDeleteFilesTest, AFileReachedThroughALinkToAnotherPlaceStaysAndIsReported) {
    fs::create_directories(dir_.file("save/content"));
    fs::create_directories(dir_.file("elsewhere/e"));
    write_bytes(dir_.file("elsewhere/b.bin"), "someone else's b");
    write_bytes(dir_.file("elsewhere/e/c.bin"), "someone else's c");
    fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("save/content/d"));
    write_bytes(file_paths()[0], std::string(70000, 'a'));

    delete_and_settle(false, true, false);
    EXPECT_FALSE(fs::exists(file_paths()[0])) << "the task's own file goes";
    EXPECT_EQ("someone else's b", read_bytes(dir_.file("elsewhere/b.bin")));
    EXPECT_EQ("someone else's c", read_bytes(dir_.file("elsewhere/e/c.bin")));
    EXPECT_TRUE(fs::is_symlink(dir_.file("save/content/d")));
    EXPECT_TRUE(has_line(L"lies outside the task's folder"));
}

// At the program's end the task's work still queued (a save of its detail
// file, the worker held busy) is finished first, waiting for it: the
// deletion after it removes the files at once, and a file that cannot go
// makes its answer false instead of failing later on the storage thread.
TEST_F(TaskDeleteFilesTest, WithItsQueuedWorkFinishedFirstTheDeletionIsDoneAtOnceAndItsAnswerTrue) {
    download_a_little();
    const std::vector<fs::path> paths = file_paths();
    bool removed = true;
    {
        // Let go by another thread while the task waits for the worker.
        StorageGate gate(*thread_, std::chrono::milliseconds(30000));
        task().set_comment(L"saved before the deletion");
        owner_->task_detail_file_save();
        std::thread opener([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            gate.release();
        });
        removed = delete_with_folder_d_read_only([this] {
            owner_->finish_queued_work();
            return owner_->delete_files(true, true, true);
        });
        opener.join();
    }
    EXPECT_FALSE(removed);
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_TRUE(fs::exists(paths[1]));
    EXPECT_TRUE(has_line(L"could not delete " + Core_Common::utf8_to_wide(paths[1].string())));
    EXPECT_FALSE(fs::exists(dir_.file("detail.xml"))) << "the save came before the deletion, not after it";
    EXPECT_FALSE(fs::exists(torrent_));
}

// The task's top folder swapped for a link to another folder after the
// download (by another program): nothing there is deleted, the files and
// folders the link points at stay, and the failure is reported.
TEST_F(TaskDeleteFilesTest, ATopFolderSwappedForALinkLeavesWhatItPointsAt) {
    download_a_little();
    const std::vector<fs::path> paths = file_paths();
    fs::rename(dir_.file("save/content"), dir_.file("elsewhere"));
    fs::create_directory_symlink(dir_.file("elsewhere"), dir_.file("save/content"));
    std::vector<std::string> kept;
    for (const fs::path& p : paths) {
        const std::string moved = dir_.file("elsewhere/" + fs::relative(p, dir_.file("save/content")).string());
        ASSERT_TRUE(fs::exists(moved)) << moved;
        kept.push_back(moved);
    }
    const std::string piece_part =
        dir_.file("elsewhere/" + fs::path(Core_Common::wide_to_utf8(task().piece_part_path())).filename().string());
    const bool had_piece_part = fs::exists(piece_part);

    delete_and_settle(false, true, false);
    for (const std::string& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
    EXPECT_TRUE(fs::exists(dir_.file("elsewhere/d/e")));
    EXPECT_EQ(had_piece_part, fs::exists(piece_part));
    EXPECT_TRUE(fs::is_symlink(dir_.file("save/content")));
    EXPECT_TRUE(has_line(L"lies outside the task's folder"));
}

TEST_F(TaskDeleteFilesTest, ZeroSizedOnlyRemovesFilesThatShouldHoldDataButAreEmpty) {
    fs::create_directories(dir_.file("save/content/d/e"));
    const std::vector<fs::path> paths = file_paths();
    write_bytes(paths[0], "");            // declared 70000, empty on disk
    write_bytes(paths[1], "some data");   // declared 30000, not empty
    delete_and_settle(true, false, false);
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_EQ("some data", read_bytes(paths[1]));
    EXPECT_FALSE(fs::exists(dir_.file("save/content/d/e"))) << "an empty folder of the task goes";
}

TEST_F(TaskDeleteFilesTest, OnlyAStoppedTaskDeletesAndTheTorrentAndDetailFilesGoOnRequest) {
    download_a_little();
    start();
    ASSERT_EQ(task_state_run, task().state());
    EXPECT_THROW(owner_->delete_files(true, true, true), std::logic_error);
    for (const fs::path& p : file_paths()) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(has_line(L"Delete task but task is not in stop state... "));
    stop();

    ASSERT_EQ(0, ::chmod(torrent_.c_str(), 0444));
    delete_and_settle(true, true, true);
    EXPECT_FALSE(fs::exists(torrent_));
    EXPECT_FALSE(fs::exists(dir_.file("detail.xml")));
    EXPECT_FALSE(fs::exists(dir_.file("save/content")));
}

// A folder (someone else's, not empty) in place of one of the task's files
// cannot go: the storage thread tells the task, and the rest goes.
TEST_F(TaskDeleteFilesTest, AFileThatCannotBeRemovedIsReported) {
    download_a_little();
    const std::vector<fs::path> paths = file_paths();
    fs::remove(paths[1]);
    fs::create_directories(paths[1]);
    write_bytes(paths[1] / "kept.txt", "someone else's");
    delete_and_settle(false, true, false);
    EXPECT_EQ("someone else's", read_bytes(paths[1] / "kept.txt"));
    EXPECT_FALSE(fs::exists(paths[0]));
    EXPECT_FALSE(fs::exists(paths[2]));
    EXPECT_TRUE(has_line(L"could not delete " + Core_Common::utf8_to_wide(paths[1].string())));
}

// A save of the detail file still queued on the storage thread (the worker
// held busy) as the task is deleted with its files and goes, as the remote
// panel deletes it: the deletion waits for nothing and removes nothing at
// once; the files go after the save, which would otherwise write the detail
// file again, so nothing of the task is left once the worker is past it.
TEST_F(TaskDeleteFilesTest, FilesOfATaskWithWorkStillQueuedGoAfterThatWorkWithoutWaiting) {
    download_a_little();
    const std::vector<fs::path> paths = file_paths();
    {
        StorageGate gate(*thread_, std::chrono::milliseconds(30000));
        task().set_comment(L"saved before the deletion");
        owner_->task_detail_file_save();
        const std::uint64_t calls = Core_Common::owner_blocking_calls();
        EXPECT_TRUE(owner_->delete_files(true, true, true));
        owner_->destroy_task();
        EXPECT_EQ(calls, Core_Common::owner_blocking_calls());
        for (const fs::path& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_TRUE(fs::exists(torrent_));
        gate.release();
    }
    // Past the work queued before.
    StorageGate(*thread_).release();
    pump();
    for (const fs::path& p : paths) EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(torrent_));
    EXPECT_FALSE(fs::exists(dir_.file("detail.xml")));
    EXPECT_FALSE(fs::exists(dir_.file("save/content")));
}

}  // namespace
}  // namespace qv_test
