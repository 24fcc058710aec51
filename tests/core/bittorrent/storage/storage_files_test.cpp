#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/storage/storage.h"
#include "core/common/core_globals.h"
#include "core/common/interface_timer.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;
using qv_test::torrent_file_spec_t;

using qv_test::wide;

// The source a file was marked with, or "" when none.
std::string origin_of(const std::string& path) {
    char value[256];
    const ssize_t n = ::getxattr(path.c_str(), "user.xdg.origin.url", value, sizeof value);
    return n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
}

class StorageFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = create_global_context();
        context_->disk.buffered_io = true;
        timer_module_.do_initialize();
        set_event_text_function(qv_test::all_parameters_text);
        debug_was_ = Core_Common::core_debug_enabled.exchange(true);
    }
    void TearDown() override {
        storage_.close_all_files();
        Core_Common::core_debug_enabled = debug_was_;
        set_event_text_function({});
        timer_module_.do_uninitialize();
        destroy_global_context();
    }

    void load(const std::vector<torrent_file_spec_t>& files) {
        ASSERT_TRUE(storage_.load_from_torrent(qv_test::decode(qv_test::multi_file_torrent("t", files))));
        storage_.set_save_path(dir_.wfile("save"));
    }
    void tick_after(std::uint32_t ms) {
        clock_.advance(ms);
        Core_Common::InterfaceTimer::main_queue()->tick();
    }
    std::string saved(const std::string& name) const { return dir_.file("save/" + name); }

    qv_test::FakeClock clock_;
    Core_Common::InterfaceTimer timer_module_;
    qv_test::TempDir dir_;
    bt_global_context_t* context_ = nullptr;
    bool debug_was_ = false;
    qv_test::FakeStorageTask task_;
    Storage storage_{&task_};
};

std::vector<torrent_file_spec_t> numbered_files(int count) {
    std::vector<torrent_file_spec_t> files;
    for (int i = 0; i < count; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d", i);
        files.push_back({{name}, 1});
    }
    return files;
}

TEST_F(StorageFilesTest, ManyFilesOpenInBatchesOnTheTimer) {
    load(numbered_files(120));
    const auto created = [&] {
        int n = 0;
        for (int i = 0; i < 120; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%03d", i);
            if (fs::exists(saved(name))) ++n;
        }
        return n;
    };
    ASSERT_TRUE(storage_.open_all_files(false));
    EXPECT_EQ(50, created());
    EXPECT_TRUE(fs::exists(saved("f049")));
    // A timer runs once its due time has passed by a millisecond.
    tick_after(500);
    EXPECT_EQ(50, created());
    tick_after(1);
    EXPECT_EQ(100, created());
    tick_after(500);
    EXPECT_EQ(100, created());
    tick_after(1);
    EXPECT_EQ(120, created());
    EXPECT_FALSE(storage_.next_batch_armed());
    EXPECT_EQ((std::vector<std::wstring>{L"CONTENT=${CONTENT}|FILE_NAME=${FILE_NAME}|ERROR_MSG=${ERROR_MSG}|"
                                         L"FOLDER_NAME=${FOLDER_NAME}|FILE_NUM=50",
                                         L"CONTENT=${CONTENT}|FILE_NAME=${FILE_NAME}|ERROR_MSG=${ERROR_MSG}|"
                                         L"FOLDER_NAME=${FOLDER_NAME}|FILE_NUM=50",
                                         L"CONTENT=${CONTENT}|FILE_NAME=${FILE_NAME}|ERROR_MSG=${ERROR_MSG}|"
                                         L"FOLDER_NAME=${FOLDER_NAME}|FILE_NUM=20"}),
              task_.event_texts(event_files_created));
    EXPECT_EQ("http://localhost/", origin_of(saved("f119")));
}

TEST_F(StorageFilesTest, AFailedBatchEndsTheBatchOpening) {
    load(numbered_files(120));
    fs::create_directories(saved("f060"));  // a folder where a file belongs
    ASSERT_TRUE(storage_.open_all_files(false));
    tick_after(501);
    EXPECT_TRUE(fs::exists(saved("f099")));  // the rest of the failing batch
    EXPECT_FALSE(storage_.next_batch_armed());
    tick_after(5000);
    EXPECT_FALSE(fs::exists(saved("f100")));
    // It existed (as a folder), so only the debug line tells of it.
    const auto lines = task_.event_texts(event_debug_error);
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::wstring::npos, lines[0].find(L"CONTENT=[DEBUG] file_open error, file = " + wide(saved("f060")) +
                                                L", msg = "));
    EXPECT_TRUE(task_.event_texts(event_file_open_failed).empty());
}

TEST_F(StorageFilesTest, FreshDownloadSuffixesAndFolderEntries) {
    load({{{"z"}, 0}, {{"a.bin"}, 5}, {{"dir", ""}, 0}, {{"sub", "b.bin"}, 3}});
    storage_.decide_unfinished_suffixes();
    EXPECT_FALSE(storage_.files()[0]->is_unfinished());
    EXPECT_TRUE(storage_.files()[1]->is_unfinished());
    EXPECT_FALSE(storage_.files()[2]->is_unfinished());
    EXPECT_TRUE(storage_.files()[3]->is_unfinished());
    EXPECT_EQ(L"dir/", storage_.files()[2]->relative_path());

    ASSERT_TRUE(storage_.open_all_files(false));
    EXPECT_TRUE(fs::is_regular_file(saved("z")));
    EXPECT_EQ(0u, fs::file_size(saved("z")));
    EXPECT_EQ(5u, fs::file_size(saved("a.bin.qm!")));
    EXPECT_FALSE(fs::exists(saved("a.bin")));
    EXPECT_TRUE(fs::is_directory(saved("dir")));
    EXPECT_EQ(3u, fs::file_size(saved("sub/b.bin.qm!")));

    // Decided once per save path: a second call changes nothing, a new
    // save path decides again against what is on disk there.
    context_->unfinished_suffix = false;
    storage_.decide_unfinished_suffixes();
    EXPECT_TRUE(storage_.files()[1]->is_unfinished());
    storage_.close_all_files();
    storage_.set_save_path(dir_.wfile("save"));
    storage_.decide_unfinished_suffixes();
    EXPECT_FALSE(storage_.files()[1]->is_unfinished());
    EXPECT_TRUE(fs::exists(saved("a.bin")));  // renamed to its final name
}

TEST_F(StorageFilesTest, NewFilesAreCountedOnceAndMarked) {
    load({{{"a"}, 5}, {{"b"}, 6}, {{"c"}, 0}});
    ASSERT_TRUE(storage_.open_all_files(false));
    ASSERT_EQ(1u, task_.event_texts(event_files_created).size());
    EXPECT_NE(std::wstring::npos, task_.event_texts(event_files_created)[0].find(L"FILE_NUM=3"));
    EXPECT_EQ("http://localhost/", origin_of(saved("a")));
    EXPECT_EQ("http://localhost/", origin_of(saved("c")));

    storage_.close_all_files();
    fs::remove(saved("b"));
    ASSERT_TRUE(storage_.open_all_files(false));
    ASSERT_EQ(2u, task_.event_texts(event_files_created).size());
    EXPECT_NE(std::wstring::npos, task_.event_texts(event_files_created)[1].find(L"FILE_NUM=1"));

    storage_.close_all_files();
    ASSERT_TRUE(storage_.open_all_files(false));
    EXPECT_EQ(2u, task_.event_texts(event_files_created).size());

    // Marking switched off: new files stay unmarked.
    storage_.close_all_files();
    fs::remove(saved("a"));
    context_->mark_downloaded_files = false;
    ASSERT_TRUE(storage_.open_all_files(false));
    EXPECT_TRUE(fs::exists(saved("a")));
    EXPECT_EQ("", origin_of(saved("a")));
}

TEST_F(StorageFilesTest, ADataFolderThatCannotBeMadeFailsTheOpening) {
    qv_test::write_bytes(dir_.file("save"), "x");  // a file named like the data folder
    load({{{"a"}, 5}});
    EXPECT_FALSE(storage_.open_all_files(false));
    EXPECT_TRUE(storage_.files()[0]->last_error());
    const auto texts = task_.event_texts(event_data_folder_failed);
    ASSERT_EQ(1u, texts.size());
    EXPECT_NE(std::wstring::npos, texts[0].find(L"FOLDER_NAME=" + dir_.wfile("save") + L"|"));
    EXPECT_EQ(std::wstring::npos, texts[0].find(L"ERROR_MSG=|"));
    EXPECT_EQ(std::wstring::npos, texts[0].find(L"ERROR_MSG=${"));

    // A layout without entries fails the same way, without touching any.
    Core_Common::xml_node_t detail;
    detail.add_child(L"FileList")->set_attribute_bool(L"StandAlone", false);
    Storage empty(&task_);
    ASSERT_TRUE(empty.load_file_list(detail));
    empty.set_save_path(dir_.wfile("save"));
    EXPECT_FALSE(empty.open_all_files(false));
    EXPECT_EQ(2u, task_.event_texts(event_data_folder_failed).size());

    // Reads and writes report the same failure rather than succeeding.
    std::string buffer(5, '\0');
    bool all_skipped = true;
    EXPECT_FALSE(storage_.write_range("12345", 0, 5, false));
    EXPECT_FALSE(storage_.read_range(buffer.data(), 0, 5, false, all_skipped));
}

TEST_F(StorageFilesTest, FilesThatCannotBeOpenedRaiseEventsByKind) {
    load({{{"ok"}, 5}, {{"sub", "x"}, 5}});
    fs::create_directories(dir_.file("save"));
    qv_test::write_bytes(saved("sub"), "not a folder");

    EXPECT_FALSE(storage_.open_all_files(false));
    EXPECT_TRUE(fs::exists(saved("ok")));  // the others are still opened
    ASSERT_EQ(1u, task_.event_texts(event_file_open_failed).size());
    EXPECT_NE(std::wstring::npos,
              task_.event_texts(event_file_open_failed)[0].find(L"FILE_NAME=" + wide(saved("sub/x")) + L"|ERROR_MSG="));
    EXPECT_TRUE(task_.event_texts(event_file_open_failed_other).empty());

    storage_.close_all_files();
    EXPECT_FALSE(storage_.open_all_files(true));
    EXPECT_EQ(1u, task_.event_texts(event_file_open_failed_other).size());
    EXPECT_EQ(2u, task_.event_texts(event_debug_error).size());
}

// A folder the disk refuses to make (a read-only mount here, a failing
// disk alike) fails its file with the disk's own error, never as a file
// that is missing: the user would be told a file was removed.
TEST_F(StorageFilesTest, AFolderTheDiskRefusesToMakeFailsItsFileWithTheDisksError) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    load({{{"sub", "x"}, 5}});
    const std::string save = dir_.file("save");
    fs::create_directories(save);
    // The mounts stay in this thread's own namespace and go at the end.
    ASSERT_EQ(0, ::unshare(CLONE_NEWNS)) << errno;
    ASSERT_EQ(0, ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << errno;
    ASSERT_EQ(0, ::mount(save.c_str(), save.c_str(), nullptr, MS_BIND, nullptr)) << errno;
    struct unmount_t {
        std::string at;
        ~unmount_t() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{save};
    ASSERT_EQ(0, ::mount(nullptr, save.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr)) << errno;

    disk_fault_t fault;
    EXPECT_FALSE(storage_.open_all_files(false, &fault));
    EXPECT_EQ(EROFS, fault.error.value()) << fault.error.message();
    EXPECT_NE(disk_fault_file_removed, fault.reason);
    EXPECT_EQ(wide(saved("sub/x")), fault.path);
    // Only looked for, the file is simply not there.
    storage_.close_all_files();
    EXPECT_FALSE(storage_.open_all_files(true, &fault));
    EXPECT_EQ(ENOENT, fault.error.value()) << fault.error.message();
}

TEST_F(StorageFilesTest, SwitchingAFileOnAndOff) {
    load({{{"a"}, 5}, {{"b"}, 6}});
    storage_.files()[1]->set_priority(-1);
    ASSERT_TRUE(storage_.open_all_files(false));
    EXPECT_FALSE(fs::exists(saved("b")));  // skipped: never created

    storage_.set_file_priority(1, 1);
    EXPECT_EQ(6u, fs::file_size(saved("b")));
    EXPECT_TRUE(storage_.files()[1]->is_open());

    // Off again: a file with contents stays, an empty one goes.
    storage_.set_file_priority(1, -1);
    EXPECT_FALSE(storage_.files()[1]->is_open());
    EXPECT_TRUE(fs::exists(saved("b")));
    storage_.set_file_priority(1, 0);
    fs::resize_file(saved("b"), 0);
    storage_.set_file_priority(1, -1);
    EXPECT_FALSE(fs::exists(saved("b")));

    // While the set is closed, switching on opens nothing.
    storage_.close_all_files();
    storage_.set_file_priority(1, 2);
    EXPECT_FALSE(fs::exists(saved("b")));
}

// A skip from the window's thread never lands inside an operation of the
// storage thread that holds the entry's lock (an open that checked the
// priority and goes on to create and preallocate the file): the holder goes
// by the priority it took the lock with, while the skip returns without
// waiting for it and hands the file's close to the storage thread, behind
// that operation. A file nobody holds is closed at once.
TEST_F(StorageFilesTest, ASkipNeverLandsInsideTheStorageThreadsOperationOnTheFile) {
    load({{{"a"}, 5}, {{"b"}, 6}});
    ASSERT_TRUE(storage_.open_all_files(false));
    std::vector<std::function<void()>> handed;
    storage_.set_file_work_runner([&](std::function<void()> work) { handed.push_back(std::move(work)); });
    CFileEntry& entry = *storage_.files()[1];
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> go_seen = go.get_future().share();
    std::atomic<bool> holding{false};
    bool skipped_for_holder = true;
    bool open_for_holder = false;
    std::thread storage_thread([&] {
        const auto guard = entry.hold();
        holding = true;
        entered.set_value();
        // Given up after a while: a skip that waited for the lock comes back.
        go_seen.wait_for(std::chrono::seconds(3));
        const auto again = entry.hold();
        skipped_for_holder = entry.skipped_for_holder();
        open_for_holder = entry.is_open();
        holding = false;
    });
    entered.get_future().wait();
    storage_.set_file_priority(1, -1);
    EXPECT_TRUE(holding);
    EXPECT_TRUE(entry.is_skipped());
    go.set_value();
    storage_thread.join();
    EXPECT_FALSE(skipped_for_holder);
    EXPECT_TRUE(open_for_holder);
    EXPECT_TRUE(entry.shown_state().open);
    ASSERT_EQ(1u, handed.size());
    handed[0]();
    EXPECT_FALSE(entry.shown_state().open);
    EXPECT_TRUE(fs::exists(saved("b")));

    handed.clear();
    storage_.set_file_priority(0, -1);
    EXPECT_FALSE(storage_.files()[0]->shown_state().open);
    // Only the look at what the file holds is left to the storage thread.
    ASSERT_EQ(1u, handed.size());
    handed[0]();
    EXPECT_TRUE(fs::exists(saved("a")));
    storage_.set_file_work_runner(nullptr);
    storage_.close_all_files();
}

TEST_F(StorageFilesTest, ChecksOfWhatIsOnDisk) {
    load({{{"a"}, 5}, {{"b"}, 6}, {{"c"}, 7}});
    EXPECT_FALSE(storage_.any_file_on_disk());
    EXPECT_FALSE(storage_.files_changed_on_disk());
    ASSERT_TRUE(storage_.open_all_files(false));
    storage_.close_all_files();  // records each file's modification time
    EXPECT_TRUE(storage_.any_file_on_disk());
    EXPECT_FALSE(storage_.downloaded_file_missing());
    EXPECT_FALSE(storage_.files_changed_on_disk());

    storage_.files()[0]->set_bytes_present(5);
    storage_.files()[1]->set_bytes_present(1);
    EXPECT_FALSE(storage_.files_changed_on_disk());
    fs::last_write_time(saved("a"), fs::last_write_time(saved("a")) + std::chrono::seconds(100));
    fs::remove(saved("b"));
    EXPECT_TRUE(storage_.downloaded_file_missing());
    EXPECT_TRUE(storage_.files_changed_on_disk());
    std::vector<std::int32_t> changed, missing;
    storage_.collect_changed_files(changed, missing);
    EXPECT_EQ((std::vector<std::int32_t>{0}), changed);
    EXPECT_EQ((std::vector<std::int32_t>{1}), missing);

    // Skipped files do not count.
    storage_.files()[0]->set_priority(-1);
    storage_.files()[1]->set_priority(-1);
    EXPECT_FALSE(storage_.downloaded_file_missing());
    EXPECT_FALSE(storage_.files_changed_on_disk());
    fs::last_write_time(saved("c"), fs::last_write_time(saved("c")) + std::chrono::seconds(100));
    EXPECT_TRUE(storage_.files_changed_on_disk());  // no data counted, but touched
}

// Data changed in place within the second its file was closed is seen at
// the next start: the length and the modification time to the nanosecond
// are compared, directly and through the survey, and the detail file keeps
// them. A detail file that kept the seconds alone compares those alone.
TEST_F(StorageFilesTest, ChangesWithinTheSecondOfTheCloseCount) {
    load({{{"a"}, 5}, {{"b"}, 6}});
    ASSERT_TRUE(storage_.open_all_files(false));
    storage_.close_all_files();
    for (const auto& entry : storage_.files()) entry->set_bytes_present(entry->size());
    struct stat closed {};
    ASSERT_EQ(0, ::stat(saved("b").c_str(), &closed));
    // Sets b's modification time within the second it was closed.
    const auto set_time = [&](long nanoseconds) {
        const struct timespec times[2] = {{0, UTIME_OMIT}, {closed.st_mtim.tv_sec, nanoseconds}};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, saved("b").c_str(), times, 0));
    };
    const long other_nanoseconds = (closed.st_mtim.tv_nsec + 1) % 1000000000;
    const auto changed_files = [&](Storage& storage) {
        files_survey_t survey = storage.survey_request();
        Storage::survey_files(survey);
        const bool surveyed = storage.files_changed_on_disk(&survey);
        EXPECT_EQ(surveyed, storage.files_changed_on_disk());
        std::vector<std::int32_t> changed, missing;
        storage.collect_changed_files(changed, missing);
        EXPECT_TRUE(missing.empty());
        EXPECT_EQ(surveyed, !changed.empty());
        return changed;
    };
    EXPECT_TRUE(changed_files(storage_).empty());

    struct change_t {
        const char* name;
        std::function<void()> make;
    };
    const change_t changes[] = {
        {"other nanoseconds, same length", [&] { set_time(other_nanoseconds); }},
        {"other length, same time",
         [&] {
             fs::resize_file(saved("b"), 4);
             set_time(closed.st_mtim.tv_nsec);
         }},
    };
    for (const change_t& change : changes) {
        SCOPED_TRACE(change.name);
        qv_test::write_bytes(saved("b"), "bbbbbb");
        set_time(closed.st_mtim.tv_nsec);
        ASSERT_TRUE(changed_files(storage_).empty());
        change.make();
        EXPECT_EQ((std::vector<std::int32_t>{1}), changed_files(storage_));
    }

    // Through the detail file, as the next run reads it.
    qv_test::write_bytes(saved("b"), "bbbbbb");
    set_time(closed.st_mtim.tv_nsec);
    Core_Common::xml_node_t root;
    root.name = L"Quillmar";
    storage_.save_file_list(root);
    const auto next_run = [&](Core_Common::xml_node_t& detail, std::unique_ptr<Storage>& storage) {
        storage = std::make_unique<Storage>(&task_);
        ASSERT_TRUE(storage->load_file_list(detail));
        storage->set_save_path(dir_.wfile("save"));
        for (const auto& entry : storage->files()) entry->set_bytes_present(entry->size());
    };
    std::unique_ptr<Storage> next;
    ASSERT_NO_FATAL_FAILURE(next_run(root, next));
    EXPECT_TRUE(changed_files(*next).empty());
    set_time(other_nanoseconds);
    EXPECT_EQ((std::vector<std::int32_t>{1}), changed_files(*next));

    // A detail file of an older version: only the seconds were kept.
    set_time(closed.st_mtim.tv_nsec);
    for (Core_Common::xml_node_t* entry : root.find_child(L"FileList")->children) {
        std::erase_if(entry->attributes, [](const auto& attribute) {
            return attribute.first == "LastWriteNanoseconds" || attribute.first == "LastWriteLength";
        });
    }
    ASSERT_NO_FATAL_FAILURE(next_run(root, next));
    set_time(other_nanoseconds);
    EXPECT_TRUE(changed_files(*next).empty());
    const struct timespec later[2] = {{0, UTIME_OMIT}, {closed.st_mtim.tv_sec + 1, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, saved("b").c_str(), later, 0));
    EXPECT_EQ((std::vector<std::int32_t>{1}), changed_files(*next));
}

// Finishing files on a disk that refuses them fails once per file: the
// fault is one, named by the first file, with the count of the rest
// (thousands of renames refused make one message, not thousands).
TEST_F(StorageFilesTest, FinishingThatFailsForManyFilesIsOneFaultWithTheirCount) {
    std::vector<torrent_file_spec_t> specs;
    std::string data;
    for (int i = 0; i < 6; ++i) {
        specs.push_back({{"f" + std::to_string(i)}, 4});
        data += std::string(4, static_cast<char>('a' + i));
    }
    load(specs);
    storage_.decide_unfinished_suffixes();
    ASSERT_TRUE(storage_.open_all_files(false));
    ASSERT_TRUE(storage_.write_range(data.data(), 0, static_cast<std::uint32_t>(data.size()), false));
    for (std::size_t i = 0; i < 6; ++i) storage_.files()[i]->set_bytes_present(4);
    // f0 finishes; f1, f2 and f4 find their names taken, f3 is gone; f5
    // finishes.
    for (const char* taken : {"f1", "f2", "f4"}) fs::create_directory(saved(taken));
    storage_.files()[3]->close();
    fs::remove(saved("f3.qm!"));

    disk_fault_t fault;
    EXPECT_FALSE(storage_.finish_all_files(&fault));
    EXPECT_EQ(wide(saved("f1")), fault.path);
    EXPECT_EQ(disk_fault_name_taken, fault.reason);
    EXPECT_EQ(3u, fault.more_files);
    EXPECT_EQ("aaaa", qv_test::read_bytes(saved("f0")));
    EXPECT_EQ("ffff", qv_test::read_bytes(saved("f5")));
}

TEST_F(StorageFilesTest, FinishingDropsSuffixesAndReportsFailures) {
    load({{{"a"}, 5}, {{"b"}, 6}, {{"c"}, 7}});
    storage_.decide_unfinished_suffixes();
    ASSERT_TRUE(storage_.open_all_files(false));
    const std::string data = "aaaaabbbbbbccccccc";
    ASSERT_TRUE(storage_.write_range(data.data(), 0, 18, false));
    ::removexattr(saved("a.qm!").c_str(), "user.xdg.origin.url");
    qv_test::write_bytes(saved("b"), "someone else's file");
    storage_.files()[0]->set_bytes_present(5);
    storage_.files()[1]->set_bytes_present(6);
    storage_.files()[2]->set_bytes_present(3);

    // The taken name is a fault of the file that cannot take it, named by
    // that name.
    disk_fault_t fault;
    EXPECT_FALSE(storage_.finish_all_files(&fault));
    EXPECT_EQ(disk_fault_name_taken, fault.reason);
    EXPECT_EQ(wide(saved("b")), fault.path);
    EXPECT_EQ("aaaaa", qv_test::read_bytes(saved("a")));
    EXPECT_FALSE(storage_.files()[0]->is_unfinished());
    EXPECT_TRUE(storage_.files()[0]->is_open());  // reopened under its final name
    EXPECT_EQ("http://localhost/", origin_of(saved("a")));
    // The final name was taken: the file keeps its suffix, the other stays.
    EXPECT_TRUE(storage_.files()[1]->is_unfinished());
    EXPECT_EQ("bbbbbb", qv_test::read_bytes(saved("b.qm!")));
    EXPECT_EQ("someone else's file", qv_test::read_bytes(saved("b")));
    EXPECT_EQ("", origin_of(saved("b")));
    EXPECT_TRUE(storage_.files()[2]->is_unfinished());  // not complete
    EXPECT_TRUE(fs::exists(saved("c.qm!")));

    storage_.flush_all_files();
    storage_.close_all_files();
    EXPECT_FALSE(storage_.files_opened());
    EXPECT_FALSE(storage_.suffixes_decided());
}

// Past file_system_sync_from files with data to sync, one sync of their file
// system serves them all: each file is synced afterwards, its data intact,
// and a file removed behind the task's back still fails the flush by name.
TEST_F(StorageFilesTest, ManyWrittenFilesAreSyncedWithTheirFileSystem) {
    const int count = static_cast<int>(Storage::file_system_sync_from) + 6;
    load(numbered_files(count));
    ASSERT_TRUE(storage_.open_all_files(false));
    tick_after(501);
    const std::string data(static_cast<std::size_t>(count), 'd');
    ASSERT_TRUE(storage_.write_range(data.data(), 0, static_cast<std::uint32_t>(count), false));
    for (const auto& entry : storage_.files()) ASSERT_TRUE(entry->holds_unsynced_data());

    disk_fault_t fault;
    EXPECT_TRUE(storage_.flush_all_files(&fault));
    for (const auto& entry : storage_.files()) EXPECT_FALSE(entry->holds_unsynced_data());
    EXPECT_EQ("d", qv_test::read_bytes(saved("f100")));

    // Written again, and an early file (whose descriptor the pool has taken
    // back for the later ones) removed: it cannot be looked at, so its own
    // flush runs and names it.
    ASSERT_TRUE(storage_.write_range(data.data(), 0, static_cast<std::uint32_t>(count), false));
    ASSERT_TRUE(fs::remove(saved("f007")));
    EXPECT_FALSE(storage_.flush_all_files(&fault));
    EXPECT_EQ(wide(saved("f007")), fault.path);
    for (std::size_t i = 0; i < storage_.files().size(); ++i) {
        if (i != 7) {
            EXPECT_FALSE(storage_.files()[i]->holds_unsynced_data()) << i;
        }
    }
}

// A torrent whose second path is the first's unfinished name: the download
// is interrupted and resumed from the detail file. Each file keeps its own
// bytes; neither is taken for the other's partial data.
TEST_F(StorageFilesTest, APathEqualToAnUnfinishedNameKeepsItsOwnData) {
    load({{{"a.bin"}, 8}, {{"a.bin.qm!"}, 8}});
    storage_.decide_unfinished_suffixes();
    ASSERT_TRUE(storage_.open_all_files(false));
    const std::string data = "AAAAAAAABBBBBBBB";
    ASSERT_TRUE(storage_.write_range(data.data(), 0, 4, false));    // half of the first
    ASSERT_TRUE(storage_.write_range(data.data() + 8, 8, 8, false));  // all of the second
    std::vector<std::int32_t> finished;
    storage_.add_downloaded(0, 4, finished);
    storage_.add_downloaded(8, 8, finished);
    Core_Common::xml_node_t root;
    root.name = L"Quillmar";
    ASSERT_TRUE(storage_.save_file_list(root));
    storage_.close_all_files();

    Storage resumed(&task_);
    ASSERT_TRUE(resumed.load_file_list(root));
    resumed.set_save_path(dir_.wfile("save"));
    resumed.decide_unfinished_suffixes();
    ASSERT_TRUE(resumed.open_all_files(false));
    ASSERT_TRUE(resumed.write_range(data.data() + 4, 4, 4, false));
    resumed.files()[0]->set_bytes_present(4);
    resumed.add_downloaded(4, 4, finished);
    EXPECT_TRUE(resumed.finish_all_files());
    resumed.close_all_files();

    EXPECT_EQ("AAAAAAAA", qv_test::read_bytes(saved("a.bin")));
    EXPECT_EQ("BBBBBBBB", qv_test::read_bytes(saved(Core_Common::wide_to_utf8(resumed.files()[1]->relative_path()))));
    EXPECT_NE(L"a.bin.qm!", resumed.files()[1]->relative_path());
    EXPECT_FALSE(fs::exists(saved("a.bin.qm!")));
}

// A real file whose name looks like padding holds data like any other: it is
// written, completes under its own name and comes back from the detail file
// as a file.
TEST_F(StorageFilesTest, AFileNamedLikePaddingIsAFile) {
    load({{{"a"}, 4}, {{"_____padding_file_0"}, 6}});
    ASSERT_EQ(2u, storage_.files().size());
    storage_.decide_unfinished_suffixes();
    ASSERT_TRUE(storage_.open_all_files(false));
    const std::string data = "aaaapppppp";
    ASSERT_TRUE(storage_.write_range(data.data(), 0, 10, false));
    std::vector<std::int32_t> finished;
    storage_.add_downloaded(0, 10, finished);
    EXPECT_EQ((std::vector<std::int32_t>{0, 1}), finished);
    storage_.close_all_files();
    EXPECT_EQ("pppppp", qv_test::read_bytes(saved("_____padding_file_0")));

    Core_Common::xml_node_t root;
    root.name = L"Quillmar";
    ASSERT_TRUE(storage_.save_file_list(root));
    Storage reloaded(&task_);
    ASSERT_TRUE(reloaded.load_file_list(root));
    ASSERT_EQ(2u, reloaded.files().size());
    EXPECT_EQ(L"_____padding_file_0", reloaded.files()[1]->relative_path());
    EXPECT_EQ(6u, reloaded.files()[1]->size());
}

// Links someone placed in the save folder: each points to a folder outside
// it. Nothing there may change, and the file meets an error instead.
TEST_F(StorageFilesTest, LinksInTheSaveFolderAreNeverFollowed) {
    struct case_t {
        const char* what;
        std::vector<torrent_file_spec_t> files;  // empty: a single file "one.bin"
        std::string link;                        // below the save folder
        std::string target;                      // below the outside folder
    };
    const std::vector<case_t> cases = {
        {"a folder link inside the torrent's folder", {{{"sub", "x"}, 8}, {{"y"}, 8}}, "t/sub", ""},
        {"a link at a file's unfinished name", {{{"x"}, 8}, {{"y"}, 8}}, "t/x.qm!", "victim"},
        {"a link at a file's final name", {{{"x"}, 8}, {{"y"}, 8}}, "t/x", "victim"},
        {"the torrent's folder is a link", {{{"x"}, 8}, {{"y"}, 8}}, "t", ""},
        {"a single file's name is a link", {}, "one.bin", "victim"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path root = dir_.file(std::string("links/") + std::to_string(&c - cases.data()));
        const fs::path save = root / "save";
        const fs::path outside = root / "outside";
        fs::create_directories(save);
        fs::create_directories(outside);
        qv_test::write_bytes(outside / "victim", "original");
        fs::create_directories((save / c.link).parent_path());
        fs::create_symlink(outside / c.target, save / c.link);

        qv_test::FakeStorageTask task;
        Storage storage(&task);
        if (c.files.empty()) {
            ASSERT_TRUE(storage.load_from_torrent(qv_test::decode(qv_test::single_file_torrent("one.bin", 16))));
            storage.set_save_path(wide((save / "one.bin").string()));
        } else {
            ASSERT_TRUE(storage.load_from_torrent(qv_test::decode(qv_test::multi_file_torrent("t", c.files))));
            storage.set_save_path(wide((save / "t").string()));
        }
        storage.decide_unfinished_suffixes();
        storage.open_all_files(false);
        const std::string data(16, 'D');
        EXPECT_FALSE(storage.write_range(data.data(), 0, 16, false));
        bool reported = false;
        for (const auto& entry : storage.files()) reported |= static_cast<bool>(entry->last_error());
        EXPECT_TRUE(reported);
        storage.close_all_files();

        EXPECT_EQ("original", qv_test::read_bytes(outside / "victim"));
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(outside)) names.push_back(item.path().filename().string());
        EXPECT_EQ(std::vector<std::string>{"victim"}, names);
    }
}

}  // namespace
