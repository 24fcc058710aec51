#include "core/bittorrent/storage/finished_file_mover.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/file_system.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/string_utils.h"
#include "core/common/system_errors.h"
#include "core/common/thread_helper.h"
#include "tests/core/bittorrent/core_on_test_thread.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/support/file_contents.h"
#include "tests/support/file_permissions_enforced.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

using qv_test::wide;

// The task as the mover sees it: a real file layout and a record of what
// the finish message told it, and on which thread.
class MoverTask : public FinishedFileMoverCallback {
public:
    std::wstring save_folder() const override { return folder; }
    std::wstring save_name() const override { return name; }
    Core_Common::path_t move_target() const override { return target; }
    const Storage& storage() const override { return layout; }
    void set_finish_error(const boost::system::error_code& error) override { finish_errors.push_back(error); }
    void set_save_folder(const std::wstring& f) override { folder = f; }
    void on_internal_event(internal_task_event_enum event) override {
        events.push_back(event);
        event_thread = std::this_thread::get_id();
    }

    qv_test::FakeStorageTask storage_task;
    Storage layout{&storage_task};
    std::wstring folder, name;
    Core_Common::path_t target;
    std::vector<boost::system::error_code> finish_errors;
    std::vector<internal_task_event_enum> events;
    std::thread::id event_thread;
};

// The mover with its two seams: the volume query (another device or less
// free space for the target) and a hold in the middle of a copy.
class TestMover : public FinishedFileMover {
public:
    using FinishedFileMover::FinishedFileMover;
    // The thread calls the overrides below: it ends before they go away.
    ~TestMover() override { stop(); }

    bool query_volume(const Core_Common::path_t& path, Core_Common::volume_info_t& out) const override {
        if (!FinishedFileMover::query_volume(path, out)) return false;
        if (Core_Common::path_text_equal(path, target)) {
            if (other_device) out.device_id += 1;
            if (free_bytes) out.free_bytes = *free_bytes;
        }
        return true;
    }
    bool on_copy_progress(std::uint64_t transferred) override {
        const bool go_on = FinishedFileMover::on_copy_progress(transferred);
        // Held inside the second file, once a piece of it is copied.
        if (hold_mid_copy && bytes_copied() > 0 && transferred > 0 && !held) {
            held_progress = progress();
            held_thread_name = Core_Common::thread_helper::current_thread_name();
            held = true;
            qv_test::wait_until([this] { return cancel_requested(); });
            return FinishedFileMover::on_copy_progress(transferred);
        }
        return go_on;
    }

    Core_Common::path_t target;
    bool other_device = false;
    std::optional<std::uint64_t> free_bytes;
    bool hold_mid_copy = false;
    std::atomic<bool> held{false};
    int held_progress = -1;
    std::string held_thread_name;
};

struct data_file_t {
    std::string path;  // below the top folder; ignored for a single file
    std::string bytes;
    bool complete = true;
};

class FinishedFileMoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = core_.start();
        renew();
    }
    void TearDown() override {
        mover_.reset();
        task_.reset();
        core_.stop();
    }

    // A new task with a new mover, for the next case of a table.
    void renew() {
        mover_.reset();
        task_ = std::make_unique<MoverTask>();
        mover_ = std::make_unique<TestMover>(task_.get());
    }

    // Lays out a download named name in folder and points the task at it; a
    // single file when files has one entry with an empty path.
    void make_download(const std::string& folder, const std::string& name, const std::vector<data_file_t>& files) {
        const bool single = files.size() == 1 && files[0].path.empty();
        if (single) {
            ASSERT_TRUE(task_->layout.load_from_torrent(
                qv_test::decode(qv_test::single_file_torrent(name, std::int64_t(files[0].bytes.size())))));
        } else {
            std::vector<qv_test::torrent_file_spec_t> specs;
            for (const data_file_t& f : files) {
                std::vector<std::string> parts;
                for (const auto& part : fs::path(f.path)) parts.push_back(part.string());
                specs.emplace_back(parts, std::int64_t(f.bytes.size()));
            }
            ASSERT_TRUE(task_->layout.load_from_torrent(qv_test::decode(qv_test::multi_file_torrent(name, specs))));
        }
        task_->layout.set_save_path(wide(folder + "/" + name));
        task_->folder = wide(folder);
        task_->name = wide(name);
        for (std::size_t k = 0; k < files.size(); ++k) {
            const fs::path on_disk = single ? fs::path(folder) / name : fs::path(folder) / name / files[k].path;
            fs::create_directories(on_disk.parent_path());
            qv_test::write_bytes(on_disk, files[k].bytes);
            CFileEntry& entry = task_->layout.file(k);
            entry.set_bytes_present(files[k].complete ? entry.size() : entry.size() - 1);
        }
    }

    // Starts the move to target and waits for its thread; the outcome
    // reaches the task only when the test (the GUI thread) drains the queue.
    void move_to(const std::string& target) {
        run_thread(target);
        finish();
    }
    void run_thread(const std::string& target) {
        start(target);
        ASSERT_TRUE(qv_test::wait_until([this] { return !mover_->is_running(); }));
    }
    void start(const std::string& target) {
        task_->target = Core_Common::path_t(wide(target));
        mover_->target = task_->target;
        mover_->start();
    }
    void finish() {
        EXPECT_TRUE(task_->events.empty());
        Core_Common::InterfaceMessage::queue()->dispatch();
        EXPECT_EQ(std::vector<internal_task_event_enum>{internal_event_file_move_finished}, task_->events);
        EXPECT_EQ(std::this_thread::get_id(), task_->event_thread);
    }
    void expect_failed_with(int errno_value) {
        EXPECT_EQ(FinishedFileMover::result_failed, mover_->result());
        ASSERT_EQ(1u, task_->finish_errors.size());
        EXPECT_EQ(Core_Common::system_error_code(errno_value), task_->finish_errors[0]);
    }
    // Every file of the download still at its place below folder.
    static void expect_sources_kept(const std::string& folder, const std::vector<data_file_t>& files) {
        for (const data_file_t& f : files) {
            EXPECT_EQ(f.bytes, qv_test::read_bytes(folder + (f.path.empty() ? "" : "/" + f.path))) << f.path;
        }
    }

    qv_test::CoreOnTestThread core_;
    qv_test::TempDir dir_;
    bt_global_context_t* context_ = nullptr;
    std::unique_ptr<MoverTask> task_;
    std::unique_ptr<TestMover> mover_;
};

// A multi-file download with one file not complete (99 per cent).
const std::vector<data_file_t> album = {{"a.bin", std::string(3000, 'a')},
                                        {"sub/b.bin", std::string(5000, 'b')},
                                        {"sub/c.bin", std::string(1000, 'c'), false}};

TEST_F(FinishedFileMoverTest, OnOneFileSystemTheWholeDownloadIsRenamed) {
    struct case_t {
        const char* what;
        std::vector<data_file_t> files;
        std::vector<std::string> moved;  // relative to the target
    };
    const case_t cases[] = {
        {"single file", {{"", "single file"}}, {"film.mkv"}},
        // The top folder goes as a whole: the file that is not complete too.
        {"top folder", album, {"film.mkv/a.bin", "film.mkv/sub/b.bin", "film.mkv/sub/c.bin"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        qv_test::TempDir dir;
        make_download(dir.file("save"), "film.mkv", c.files);
        move_to(dir.file("moved/deeper"));  // made on the way

        EXPECT_EQ(FinishedFileMover::result_moved, mover_->result());
        EXPECT_EQ(1000, mover_->progress());
        EXPECT_TRUE(task_->finish_errors.empty());
        EXPECT_EQ(wide(dir.file("moved/deeper")), task_->folder);
        EXPECT_FALSE(fs::exists(dir.file("save/film.mkv")));
        for (std::size_t k = 0; k < c.moved.size(); ++k) {
            EXPECT_EQ(c.files[k].bytes, qv_test::read_bytes(dir.file("moved/deeper/" + c.moved[k])));
        }
    }
}

TEST_F(FinishedFileMoverTest, NothingToDoWithoutTargetOrForTheFolderItIsIn) {
    make_download(dir_.file("save"), "album", album);
    for (const std::string& target : {std::string(), dir_.file("save"), dir_.file("save/")}) {
        SCOPED_TRACE(target);
        task_->events.clear();
        move_to(target);
        EXPECT_EQ(FinishedFileMover::result_moved, mover_->result());
        EXPECT_TRUE(task_->finish_errors.empty());
        EXPECT_TRUE(Core_Common::path_text_equal(
            wide(dir_.file("save")), Core_Common::path_strip_trailing_separators(task_->folder).text()));
        expect_sources_kept(dir_.file("save/album"), album);
    }
}

// rename(2) would put the download over a file or an empty folder of the
// same name, and a copy would write into it: the move fails instead, and
// the data at both places stays as it was.
TEST_F(FinishedFileMoverTest, AnExistingDestinationIsNeverReplaced) {
    struct case_t {
        const char* what;
        bool other_device;
        std::vector<data_file_t> files;
        std::string existing;  // relative to the target; a folder when it ends with '/'
        std::string copied;    // a copy made before the failure, which stays
    };
    const case_t cases[] = {
        {"rename onto a file", false, {{"", "ours"}}, "dl", ""},
        {"rename onto an empty folder", false, album, "dl/", ""},
        {"copy onto a file", true, {{"", "ours"}}, "dl", ""},
        {"copy onto the second file", true, album, "dl/sub/b.bin", "dl/a.bin"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        qv_test::TempDir dir;
        make_download(dir.file("save"), "dl", c.files);
        const std::string existing = dir.file("target/" + c.existing);
        fs::create_directories(fs::path(existing).parent_path());
        if (c.existing.back() == '/') fs::create_directories(existing);
        else qv_test::write_bytes(existing, "theirs");
        mover_->other_device = c.other_device;
        move_to(dir.file("target"));

        expect_failed_with(EEXIST);
        EXPECT_EQ(wide(dir.file("save")), task_->folder);
        if (c.existing.back() == '/') {
            EXPECT_TRUE(fs::is_empty(existing));
        } else {
            EXPECT_EQ("theirs", qv_test::read_bytes(existing));
        }
        expect_sources_kept(dir.file("save/dl"), c.files);
        if (!c.copied.empty()) {
            EXPECT_EQ(std::string(3000, 'a'), qv_test::read_bytes(dir.file("target/" + c.copied)));
        }
    }
}

// Across file systems (/tmp and /dev/shm) only complete files go; their
// sources and the folders they leave behind (a "Thumbs.db" in them counts
// as empty) are removed, while the file that is not complete keeps its place.
TEST_F(FinishedFileMoverTest, AcrossFileSystemsCompleteFilesAreCopiedAndTheirSourcesRemoved) {
    struct stat here {}, shm {};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.path().c_str(), &here) != 0 || here.st_dev == shm.st_dev) {
        GTEST_SKIP() << "/dev/shm is no file system of its own here";
    }
    const std::string big(3 * Core_Common::copy_piece_bytes + 17, 'x');
    const std::vector<data_file_t> files = {{"top.bin", "top"},
                                            {"sub/deep/big.bin", big},
                                            {"sub/a.bin", "aaaa"},
                                            {"part/c.bin", "cc", false},
                                            {"empty.txt", ""}};
    struct case_t {
        const char* what;
        std::vector<data_file_t> files;
        std::vector<std::string> gone, kept;  // below the save folder
    };
    const case_t cases[] = {
        {"single file", {{"", big}}, {"dl"}, {}},
        {"top folder", files, {"dl/sub", "dl/top.bin", "dl/empty.txt"}, {"dl/part/c.bin"}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        qv_test::TempDir save, target("/dev/shm");
        make_download(save.path(), "dl", c.files);
        qv_test::write_bytes(save.file("dl/sub/Thumbs.db"), "thumbnails");
        qv_test::write_bytes(save.file("dl/sub/deep/Thumbs.db"), "thumbnails");
        move_to(target.file("into"));

        EXPECT_EQ(FinishedFileMover::result_moved, mover_->result());
        EXPECT_TRUE(task_->finish_errors.empty());
        EXPECT_EQ(wide(target.file("into")), task_->folder);
        EXPECT_EQ(FinishedFileMover::copy_progress_limit, mover_->progress());
        EXPECT_EQ(mover_->bytes_to_copy(), mover_->bytes_copied());
        std::uint64_t complete = 0;
        for (const data_file_t& f : c.files) {
            const std::string copy = target.file("into/dl" + (f.path.empty() ? "" : "/" + f.path));
            EXPECT_EQ(f.complete, fs::exists(copy)) << f.path;
            if (f.complete) {
                EXPECT_EQ(f.bytes, qv_test::read_bytes(copy)) << f.path;
                complete += f.bytes.size();
            }
        }
        EXPECT_EQ(complete, mover_->bytes_copied());
        for (const std::string& g : c.gone) EXPECT_FALSE(fs::exists(save.file(g))) << g;
        for (const std::string& k : c.kept) EXPECT_EQ("cc", qv_test::read_bytes(save.file(k))) << k;
    }
}

// Another program swaps a link in for the download, a folder in it or one
// of its files after the download finished: the move fails with ELOOP
// rather than following it, nothing the link points at is moved, copied or
// removed, and nothing reaches the target in its name.
TEST_F(FinishedFileMoverTest, ALinkSwappedInNeverCarriesTheMoveElsewhere) {
    struct case_t {
        const char* what;
        bool other_device;
        std::vector<data_file_t> files;
        std::string linked;  // below the save folder, made a link to the outside folder
    };
    const case_t cases[] = {
        {"rename of a top folder that is a link", false, album, "dl"},
        {"rename of a single file that is a link", false, {{"", "ours"}}, "dl"},
        {"copy through a folder that is a link", true, album, "dl/sub"},
        {"copy of a file that is a link", true, album, "dl/a.bin"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        qv_test::TempDir dir;
        make_download(dir.file("save"), "dl", c.files);
        // The decoy holds files of the names the download has.
        const std::string outside = dir.file("outside");
        for (const std::string name : {"a.bin", "b.bin", "c.bin", "sub/b.bin", "sub/c.bin"}) {
            fs::create_directories(fs::path(outside + "/" + name).parent_path());
            qv_test::write_bytes(outside + "/" + name, "not the download's " + name);
        }
        const std::string linked = dir.file("save/" + c.linked);
        fs::remove_all(linked);
        if (c.linked == "dl/a.bin") {
            fs::create_symlink(outside + "/a.bin", linked);
        } else {
            fs::create_directory_symlink(outside, linked);
        }
        mover_->other_device = c.other_device;
        move_to(dir.file("target"));

        expect_failed_with(ELOOP);
        EXPECT_EQ(wide(dir.file("save")), task_->folder);
        EXPECT_TRUE(fs::is_symlink(linked));
        for (const std::string name : {"a.bin", "b.bin", "c.bin", "sub/b.bin", "sub/c.bin"}) {
            EXPECT_EQ("not the download's " + std::string(name), qv_test::read_bytes(outside + "/" + name)) << name;
        }
        // A copy made before the failure is the download's own.
        const std::string first_copy = dir.file("target/dl/a.bin");
        if (fs::exists(first_copy)) {
            EXPECT_EQ(std::string(3000, 'a'), qv_test::read_bytes(first_copy));
        }
        EXPECT_FALSE(fs::exists(dir.file("target/dl/sub/b.bin")));
    }
}

TEST_F(FinishedFileMoverTest, TooLittleFreeSpaceCopiesNothing) {
    make_download(dir_.file("save"), "dl", album);
    mover_->other_device = true;
    mover_->free_bytes = 3000 + 5000 - 1;  // the complete files need 8000
    move_to(dir_.file("target"));

    expect_failed_with(ENOSPC);
    EXPECT_TRUE(Core_Common::is_disk_full_error(task_->finish_errors.at(0)));
    EXPECT_EQ(8000u, mover_->bytes_to_copy());
    EXPECT_EQ(0u, mover_->bytes_copied());
    EXPECT_FALSE(fs::exists(dir_.file("target")));
    EXPECT_EQ(wide(dir_.file("save")), task_->folder);
    expect_sources_kept(dir_.file("save/dl"), album);
}

// A target folder the user may not write to: as root the rights to pass
// over permissions are dropped for the mover's thread.
TEST_F(FinishedFileMoverTest, AReadOnlyTargetFolderFailsTheMove) {
    for (const bool other_device : {false, true}) {
        SCOPED_TRACE(other_device ? "copy" : "rename");
        renew();
        qv_test::TempDir dir;
        make_download(dir.file("save"), "dl", album);
        fs::create_directories(dir.file("target"));
        fs::permissions(dir.file("target"), fs::perms::owner_read | fs::perms::owner_exec);
        mover_->other_device = other_device;
        {
            qv_test::FilePermissionsEnforced enforced;
            ASSERT_TRUE(enforced.enforced());
            run_thread(dir.file("target"));
        }
        finish();
        expect_failed_with(EACCES);
        EXPECT_TRUE(fs::is_empty(dir.file("target")));
        EXPECT_EQ(wide(dir.file("save")), task_->folder);
        expect_sources_kept(dir.file("save/dl"), album);
    }
}

// A stop while a file is half copied: the copy is cut short and removed,
// nothing is recorded as the reason, and every source stays.
TEST_F(FinishedFileMoverTest, AStopHalfWayThroughACopyCancelsIt) {
    const std::vector<data_file_t> files = {{"a.bin", "first"},
                                            {"b.bin", std::string(3 * Core_Common::copy_piece_bytes, 'b')}};
    make_download(dir_.file("save"), "dl", files);
    mover_->other_device = true;
    mover_->hold_mid_copy = true;
    start(dir_.file("target"));
    ASSERT_TRUE(qv_test::wait_until([this] { return mover_->held.load(); }));
    EXPECT_TRUE(mover_->is_running());
    mover_->stop();
    finish();

    EXPECT_EQ(FinishedFileMover::result_cancelled, mover_->result());
    EXPECT_TRUE(task_->finish_errors.empty());
    EXPECT_EQ(FinishedFileMover::thread_name, mover_->held_thread_name);
    EXPECT_GT(mover_->held_progress, 0);
    EXPECT_LT(mover_->progress(), FinishedFileMover::copy_progress_limit);
    EXPECT_EQ("first", qv_test::read_bytes(dir_.file("target/dl/a.bin")));
    EXPECT_FALSE(fs::exists(dir_.file("target/dl/b.bin")));
    EXPECT_EQ(wide(dir_.file("save")), task_->folder);
    expect_sources_kept(dir_.file("save/dl"), files);
}

// A copy that cannot write all of a file (here the process may not grow a
// file past 1 MiB) fails; it is never taken for a copy and its source stays.
TEST_F(FinishedFileMoverTest, ACopyCutShortByTheDiskFailsTheMove) {
    const std::vector<data_file_t> files = {{"", std::string(2 * Core_Common::copy_piece_bytes, 'z')}};
    make_download(dir_.file("save"), "dl", files);
    mover_->other_device = true;
    {
        qv_test::FileSizeLimit limit(Core_Common::copy_piece_bytes + 100);
        ASSERT_TRUE(limit.ok());
        run_thread(dir_.file("target"));
    }
    finish();
    expect_failed_with(EFBIG);
    EXPECT_FALSE(fs::exists(dir_.file("target/dl")));
    EXPECT_EQ(wide(dir_.file("save")), task_->folder);
    expect_sources_kept(dir_.file("save/dl"), files);
}

// Names come from torrents: a save name or a file path that would lead out
// of its folder is refused before anything is touched.
TEST_F(FinishedFileMoverTest, NamesThatLeaveTheirFolderAreRefused) {
    struct case_t {
        std::string name, relative;  // relative: replaces the first file's path
    };
    const case_t cases[] = {{"", ""}, {".", ""}, {"..", ""}, {"a/b", ""}, {"dl", "../outside.bin"}, {"dl", "/etc/x"}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name + " " + c.relative);
        renew();
        qv_test::TempDir dir;
        make_download(dir.file("save"), "dl", album);
        task_->name = wide(c.name);
        if (!c.relative.empty()) task_->layout.file(0).set_relative_path(wide(c.relative));
        mover_->other_device = true;
        move_to(dir.file("target"));
        expect_failed_with(EINVAL);
        EXPECT_FALSE(fs::exists(dir.file("target")));
        expect_sources_kept(dir.file("save/dl"), album);
    }
}

}  // namespace
