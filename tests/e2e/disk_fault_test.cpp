// Faults of the disk while the program downloads: the data file cut or
// removed, the save folder removed, filled up or made unwritable, resume
// data that claims pieces the file does not hold, and a download that
// completes while the exit reminder is open. Each ends byte-exact, the
// user is told in words, Download Now! goes on in the same run (or, after
// a finish that failed, after a restart of the program), and the window
// never shows 100% while the file on disk is wrong.
#include "tests/e2e/complete_watch.h"
#include "tests/e2e/swarm_fixture.h"
#include "tests/app/process_helpers.h"
#include "tests/support/shell.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

namespace qv_e2e {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t size = 32 * mib;
// Slow enough to hurt the folder in the middle of the download.
constexpr std::uint32_t upload_limit = 4 * mib;

bool run_ok(const std::vector<std::string>& argv) { return qv_test::run_program(argv, 30000).status == 0; }

// The folder bound onto itself read-only; unmount takes the mount away.
bool mount_read_only(const std::string& folder) {
    return ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

void unmount(const std::string& folder) { ::umount2(folder.c_str(), MNT_DETACH); }

class DiskFaultTest : public SwarmTest {
protected:
    void TearDown() override {
        stop_watch();
        // Nothing of the test may stay immutable or mounted.
        if (!chosen_.empty()) {
            qv_test::run_program({"chattr", "-R", "-i", chosen_}, 30000);
            if (mounted_) unmount(chosen_);
        }
        SwarmTest::TearDown();
    }

    // A mount namespace of the test's own: its mounts stay in this process
    // and its children (the program), and chosen_'s goes at the end.
    void own_mount_namespace() {
        ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "unshare: " << errno;
        ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        mounted_ = true;
    }

    void make_swarm() {
        make_torrent("data.bin", {{"data.bin", size}}, 18);
        ASSERT_FALSE(HasFailure());
        libtorrent_options_t options;
        options.upload_limit = upload_limit;
        seeder_ = &add_libtorrent(torrent_.seed_folder, options);
        ASSERT_TRUE(seeder_->wait_ready(30000, true));
        chosen_ = folder("chosen");
    }

    void start_program() {
        ProgramUnderTest& p = program();
        ASSERT_EQ(p.error(), "");
        ASSERT_TRUE(p.start()) << p.error();
        start_watch();
    }

    // The seeder, the program, and the download started into chosen_.
    void start_download() {
        ASSERT_NO_FATAL_FAILURE(make_swarm());
        ASSERT_NO_FATAL_FAILURE(start_program());
        ASSERT_TRUE(program().press_download_now(chosen_)) << program().error();
    }

    // Whenever the title reads 100% the file must be right (CompleteWatch);
    // one watch for the whole test, so that a wrong 100% in an earlier run
    // of the program is still seen at the end.
    void start_watch() {
        if (!watch_) watch_ = std::make_unique<CompleteWatch>(program(), [this] { return lies_as_seed(chosen_); });
        watch_->start();
    }

    void stop_watch() {
        if (watch_) watch_->stop();
    }

    bool wrong_complete() const { return watch_ && watch_->wrong_complete(); }

    // The fault reached the user: a message box with the reason's words
    // (the log keeps its text), confirmed; and the task stopped.
    void expect_told(const std::string& words) {
        ProgramUnderTest& p = program();
        ASSERT_TRUE(p.confirm_message_box(30000)) << p.error() << " at " << p.title_progress() << "%";
        const std::string log = p.log();
        const std::size_t shown = log.rfind("Disk fault shown: ");
        ASSERT_NE(shown, std::string::npos);
        EXPECT_NE(log.find(words, shown), std::string::npos) << log.substr(shown, 400);
        EXPECT_LT(p.title_progress(), 100.0);
    }

    // The program closed after a finish that failed and started again: the
    // window never shows 100% (the data never took its final name), and
    // Download Now! finishes again and meets the same fault.
    void restart_and_meet_it_again(const std::string& words) {
        ProgramUnderTest& p = program();
        ASSERT_EQ(p.close_keeping_data(), 0) << p.error();
        ASSERT_NO_FATAL_FAILURE(start_program());
        // The kept pieces show before Download Now!, short of 100%.
        EXPECT_TRUE(p.wait_progress(99.0, 15000)) << "before Download Now! " << p.title_progress() << "%";
        EXPECT_LT(p.title_progress(), 100.0);
        ASSERT_TRUE(p.press_download_now()) << p.error();
        ASSERT_NO_FATAL_FAILURE(expect_told(words));
    }

    // After the fault is gone Download Now! checks the disk and downloads
    // the rest in the same run, byte-exact.
    void resume_to_the_end() {
        ProgramUnderTest& p = program();
        // Download Now! comes back once the task has stopped.
        bool started = false;
        for (int attempt = 0; attempt < 20 && !started; ++attempt) {
            started = p.press_download_now({}, 2000);
            if (!started) sleep_ms(500);
        }
        ASSERT_TRUE(started) << p.error();
        EXPECT_TRUE(wait_complete(chosen_, 120000));
        EXPECT_TRUE(same_content(chosen_));
        stop_watch();
        EXPECT_FALSE(wrong_complete()) << "the window showed 100% while the file was wrong";
        EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
    }

    LibtorrentPeer* seeder_ = nullptr;
    std::string chosen_;
    bool mounted_ = false;
    std::unique_ptr<CompleteWatch> watch_;
};

struct fault_case_t {
    const char* name;
    const char* words;  // in the message
    // Hurts the folder at about 40%; false when this machine cannot.
    std::function<bool(const std::string& folder)> hurt;
    // Takes the fault away again.
    std::function<void(const std::string& folder)> heal;
    // The fault ends the finish: the program is closed and started again
    // before the fault goes.
    bool restart = false;
};

void PrintTo(const fault_case_t& c, std::ostream* out) { *out << c.name; }

class DiskFaultWhileDownloadingTest : public DiskFaultTest, public testing::WithParamInterface<fault_case_t> {};

TEST_P(DiskFaultWhileDownloadingTest, StopsTellsAndGoesOnByteExact) {
    const fault_case_t& c = GetParam();
    const std::string name = c.name;
    if ((name.find("Immutable") != std::string::npos || name.find("Mount") != std::string::npos) &&
        ::geteuid() != 0)
        GTEST_SKIP() << "chattr +i and mounts need root";
    if (name.find("Mount") != std::string::npos) {
        ASSERT_NO_FATAL_FAILURE(own_mount_namespace());
    }
    ASSERT_NO_FATAL_FAILURE(start_download());
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.wait_progress(40.0, 60000)) << "at " << p.title_progress() << "%";
    if (!c.hurt(chosen_)) GTEST_SKIP() << "this file system cannot do " << c.name;
    ASSERT_NO_FATAL_FAILURE(expect_told(c.words));
    // Stopped: nothing more arrives.
    const double stopped_at = p.title_progress();
    sleep_ms(1500);
    EXPECT_LE(p.title_progress(), stopped_at);
    if (c.restart) {
        ASSERT_NO_FATAL_FAILURE(restart_and_meet_it_again(c.words));
    }
    c.heal(chosen_);
    resume_to_the_end();
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DiskFaultWhileDownloadingTest,
    testing::Values(
        fault_case_t{"FileCutToZero", "cut shorter",
                     [](const std::string& folder) {
                         fs::resize_file(folder + "/data.bin.qm!", 0);
                         return true;
                     },
                     [](const std::string&) {}},
        fault_case_t{"FileDeleted", "removed",
                     [](const std::string& folder) { return fs::remove(folder + "/data.bin.qm!"); },
                     [](const std::string&) {}},
        fault_case_t{"SaveFolderDeleted", "removed",
                     [](const std::string& folder) { return fs::remove_all(folder) > 0; },
                     [](const std::string&) {}},
        // Another program puts a file under the final name: the download
        // ends with the name taken, the file is never replaced, and once
        // it is moved away the data takes its name.
        fault_case_t{"FileUnderTheFinalName", "another file already has",
                     [](const std::string& folder) {
                         qv_test::write_bytes(folder + "/data.bin", "another program's file");
                         return true;
                     },
                     [](const std::string& folder) {
                         EXPECT_EQ(qv_test::read_bytes(folder + "/data.bin"), "another program's file");
                         fs::rename(folder + "/data.bin", folder + "/../moved-away.bin");
                     },
                     true},
        // The save folder becomes a read-only mount (in a mount namespace
        // of the test's own): the open file is still written, the finished
        // file can never take its name.
        fault_case_t{"SaveFolderReadOnlyMount", "read-only", mount_read_only, unmount, true},
        fault_case_t{"FolderImmutable", "no permission",
                     [](const std::string& folder) {
                         return run_ok({"chattr", "+i", folder + "/data.bin.qm!"}) && run_ok({"chattr", "+i", folder});
                     },
                     [](const std::string& folder) {
                         run_ok({"chattr", "-i", folder});
                         run_ok({"chattr", "-i", folder + "/data.bin.qm!"});
                     }}),
    [](const testing::TestParamInfo<fault_case_t>& info) { return std::string(info.param.name); });

// The save folder is a small tmpfs (in a mount namespace of the test's
// own) that fills up at about half; grown, it takes the rest.
TEST_F(DiskFaultTest, FullDiskStopsAndGoesOnOnceGrown) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    ASSERT_NO_FATAL_FAILURE(make_swarm());
    ASSERT_NO_FATAL_FAILURE(own_mount_namespace());
    ASSERT_EQ(::mount("tmpfs", chosen_.c_str(), "tmpfs", 0, "size=16m"), 0) << errno;
    ASSERT_NO_FATAL_FAILURE(start_program());
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.press_download_now(chosen_)) << p.error();
    ASSERT_NO_FATAL_FAILURE(expect_told("disk is full"));
    EXPECT_GT(p.title_progress(), 20.0);
    ASSERT_EQ(::mount("tmpfs", chosen_.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << errno;
    resume_to_the_end();
}

// Resume data that claims every piece of a file that holds about 40%: the
// window does not show 100%, the data is checked, and the rest comes.
TEST_F(DiskFaultTest, ResumeDataClaimingEveryPieceIsChecked) {
    ASSERT_NO_FATAL_FAILURE(start_download());
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.wait_progress(40.0, 60000)) << "at " << p.title_progress() << "%";
    stop_watch();
    // The seeder pauses first: on a busy machine the rest could otherwise
    // arrive while the program closes, and the file would be whole.
    seeder_->pause();
    ASSERT_EQ(p.close_keeping_data(), 0) << p.error();

    std::string detail;
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
        if (entry.path().string().ends_with("_detail.xml")) detail = entry.path().string();
    ASSERT_FALSE(detail.empty());
    std::string text = qv_test::read_bytes(detail);
    const std::regex verified("<BitField>[0-9A-Fa-f]+</BitField>");
    ASSERT_TRUE(std::regex_search(text, verified)) << text.substr(0, 2000);
    // 128 pieces of 256 KiB.
    text = std::regex_replace(text, verified, "<BitField>" + std::string(32, 'F') + "</BitField>",
                              std::regex_constants::format_first_only);
    qv_test::write_bytes(detail, text);

    ASSERT_NO_FATAL_FAILURE(start_program());
    // The claims are dropped and the check at once finds the kept part,
    // which shows before Download Now!; never 100%.
    EXPECT_TRUE(p.wait_progress(30.0, 15000)) << "before Download Now! " << p.title_progress() << "%";
    sleep_ms(1000);
    EXPECT_LT(p.title_progress(), 100.0);
    seeder_->resume();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    EXPECT_TRUE(wait_complete(chosen_, 120000));
    stop_watch();
    EXPECT_FALSE(wrong_complete()) << "the window showed 100% while the file was wrong";
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

// The exit reminder is opened while the download runs and answered with
// Clear only after it completed: the complete file is kept.
TEST_F(DiskFaultTest, DownloadCompletedWhileTheExitReminderIsOpenIsKeptOnClear) {
    ASSERT_NO_FATAL_FAILURE(start_download());
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.wait_progress(60.0, 60000)) << "at " << p.title_progress() << "%";
    ASSERT_TRUE(p.open_exit_reminder()) << p.error();
    // The download goes on behind the reminder until it is complete.
    EXPECT_TRUE(wait_complete(chosen_, 120000));
    stop_watch();
    EXPECT_FALSE(wrong_complete()) << "the window showed 100% while the file was wrong";
    ASSERT_EQ(p.answer_exit_reminder(false), 0) << p.error();
    EXPECT_TRUE(same_content(chosen_));
    EXPECT_NE(p.log().find("completed while the exit reminder was open"), std::string::npos);
}

// A torrent of thousands of small files whose disk fails while they are
// being finished (each complete file takes its final name as it completes):
// the file system shut down under the program (every call then fails with
// an input/output error, as a disk pulled out), or the save folder made a
// read-only mount. Thousands of renames fail; the user sees exactly one
// box, which names the first file (and how many more) and the errno's
// reason (no file that is there called removed). Download Now! is back after it,
// and once the fault is gone it finishes the download in the same run,
// every file byte-exact under its final name.
class ManyFilesDiskFaultTest : public DiskFaultTest {
protected:
    static constexpr int file_count = 3000;

    void SetUp() override {
        DiskFaultTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
        ASSERT_NO_FATAL_FAILURE(own_mount_namespace());
        std::vector<content_file_t> files;
        for (int i = 0; i < file_count; ++i) {
            files.push_back({"d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                             9000 + static_cast<std::uint64_t>(i % 7) * 1111});
        }
        make_torrent("many", files, 16);
        ASSERT_FALSE(HasFailure());
        libtorrent_options_t options;
        // Slow enough to hurt the disk while files are being finished.
        options.upload_limit = 3 * mib;
        seeder_ = &add_libtorrent(torrent_.seed_folder, options);
        ASSERT_TRUE(seeder_->wait_ready(120000, true)) << "libtorrent did not seed";
        chosen_ = folder("chosen");
    }

    // An ext4 file system of its own under chosen_, on a loop device.
    bool mount_own_file_system() {
        image_ = dir_.file("disk.img");
        std::ofstream(image_).close();
        fs::resize_file(image_, 256 * mib);
        return run_ok({"mkfs.ext4", "-q", "-F", image_}) && run_ok({"mount", "-o", "loop", image_, chosen_});
    }

    // Shuts the file system under `folder` down: every later call on it
    // fails with EIO. What was written before is synced first.
    static bool shut_down_file_system(const std::string& folder) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        std::uint32_t flags = 0;  // synced first
        const bool shut = ::ioctl(fd, _IOR('X', 125, std::uint32_t), &flags) == 0;
        ::close(fd);
        return shut;
    }

    // The shut-down file system taken away and the image mounted afresh.
    void mount_again() {
        unmount(chosen_);
        EXPECT_TRUE(run_ok({"mount", "-o", "loop", image_, chosen_}));
    }

    static std::size_t count_of(const std::string& text, const std::string& words) {
        std::size_t n = 0;
        for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
        return n;
    }

    void fault_is_told_once_and_mended(const std::function<bool(const std::string&)>& hurt,
                                       const std::function<void()>& heal, const std::string& words) {
        ProgramUnderTest& p = program();
        ASSERT_EQ(p.error(), "");
        p.set_open_file_limit(1024);
        ASSERT_TRUE(p.start()) << p.error();
        ASSERT_TRUE(p.press_download_now(chosen_)) << p.error();
        ASSERT_TRUE(p.wait_progress(40.0, 180000)) << "at " << p.title_progress() << "%";
        ASSERT_TRUE(hurt(chosen_));
        ASSERT_TRUE(p.confirm_message_box(120000)) << p.error() << " at " << p.title_progress() << "%";
        // Whatever else of the work fails afterwards is part of it: no
        // second box comes.
        EXPECT_FALSE(p.confirm_message_box(8000)) << "a second box";
        const std::string log = p.log();
        EXPECT_EQ(1u, count_of(log, "Disk fault shown: "));
        const std::size_t shown = log.find("Disk fault shown: ");
        ASSERT_NE(shown, std::string::npos);
        const std::string box = log.substr(shown, log.find("Download Now!", shown) - shown);
        std::cout << "[ BOX      ] " << box << std::endl;
        EXPECT_NE(box.find(words), std::string::npos) << box;
        // The first file (or its folder); how many more depends on what
        // was under way, and is shown above.
        EXPECT_NE(box.find(chosen_ + "/many"), std::string::npos) << box;
        EXPECT_EQ(0u, count_of(log, "was removed")) << "a file that is there was called removed";
        EXPECT_LT(p.title_progress(), 100.0);

        heal();
        // Download Now! is back once the task has stopped, and finishes
        // the download now that the disk works.
        bool started = false;
        for (int attempt = 0; attempt < 20 && !started; ++attempt) {
            started = p.press_download_now({}, 3000);
            if (!started) sleep_ms(500);
        }
        ASSERT_TRUE(started) << p.error();
        ASSERT_TRUE(p.wait_progress(100.0, 300000)) << "the title stopped at " << p.title_progress() << "%";
        EXPECT_TRUE(same_content(chosen_));
        EXPECT_EQ(1u, count_of(p.log(), "Disk fault shown: "));
        EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
    }

    std::string image_;
};

TEST_F(ManyFilesDiskFaultTest, FileSystemShutDownWhileFilesFinishIsOneBox) {
    ASSERT_TRUE(mount_own_file_system()) << "no loop device or ext4 here";
    fault_is_told_once_and_mended(shut_down_file_system, [this] { mount_again(); }, "input/output error");
}

TEST_F(ManyFilesDiskFaultTest, ReadOnlyMountWhileFilesFinishIsOneBox) {
    fault_is_told_once_and_mended(mount_read_only, [this] { unmount(chosen_); }, "read-only");
}

// Download Now! into a place the download cannot be stored: an immutable
// folder, a read-only mount, a link where a file or the torrent's top folder
// goes. One program run meets them one after the other: each is told in
// words within seconds and gives the controls back (the next Download Now!
// is typed into them), and once the last is put right the download ends
// byte-exact in the same run, the file outside the save folder the links
// pointed at unchanged.
struct start_fault_t {
    const char* name;
    const char* words;  // in the message
    // Hurts the save folder before Download Now!; false when this machine
    // cannot (the case is passed over, and said so).
    std::function<bool(const std::string& folder, const std::string& outside)> hurt;
    std::function<void(const std::string& folder)> heal;
};

TEST_F(DiskFaultTest, StartFaultsAreToldAndTheDownloadEndsOnceTheyAreGone) {
    if (::geteuid() != 0) GTEST_SKIP() << "chattr +i and mounts need root";
    make_torrent("pkg", {{"data.bin", 6 * mib}, {"sub/note.txt", 300000}}, 18);
    ASSERT_FALSE(HasFailure());
    seeder_ = &add_libtorrent(torrent_.seed_folder);
    ASSERT_TRUE(seeder_->wait_ready(30000, true));
    chosen_ = folder("chosen");
    const std::string outside = folder("outside");
    const std::string target = outside + "/target.bin";
    qv_test::write_bytes(target, "not the download's");
    ASSERT_NO_FATAL_FAILURE(own_mount_namespace());
    ASSERT_NO_FATAL_FAILURE(start_program());
    ProgramUnderTest& p = program();

    const auto link = [](const std::string& to, const std::string& at) {
        fs::create_directories(fs::path(at).parent_path());
        fs::create_symlink(to, at);
        return true;
    };
    const start_fault_t cases[] = {
        {"immutable folder", "no permission",
         [](const std::string& folder, const std::string&) { return run_ok({"chattr", "+i", folder}); },
         [](const std::string& folder) { run_ok({"chattr", "-i", folder}); }},
        {"read-only mount", "read-only",
         [](const std::string& folder, const std::string&) { return mount_read_only(folder); }, unmount},
        {"data file a link", "link",
         [&](const std::string& folder, const std::string&) { return link(target, folder + "/pkg/data.bin"); },
         [](const std::string& folder) { fs::remove(folder + "/pkg/data.bin"); }},
        {"unfinished name a link", "link",
         [&](const std::string& folder, const std::string&) { return link(target, folder + "/pkg/data.bin.qm!"); },
         [](const std::string& folder) { fs::remove(folder + "/pkg/data.bin.qm!"); }},
        {"final name of a file in a folder a link", "link",
         [&](const std::string& folder, const std::string&) {
             return link(target, folder + "/pkg/sub/note.txt");
         },
         [](const std::string& folder) { fs::remove(folder + "/pkg/sub/note.txt"); }},
        {"top folder a link", "link",
         [&](const std::string& folder, const std::string& out) {
             fs::remove_all(folder + "/pkg");
             return link(out, folder + "/pkg");
         },
         [](const std::string& folder) { fs::remove(folder + "/pkg"); }},
    };
    for (const start_fault_t& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.hurt(chosen_, outside)) {
            std::cout << "[ SKIPPED  ] " << c.name << ": this file system cannot do it" << std::endl;
            c.heal(chosen_);
            continue;
        }
        const std::int64_t pressed = steady_ms();
        ASSERT_TRUE(p.press_download_now(chosen_)) << p.error();
        ASSERT_NO_FATAL_FAILURE(expect_told(c.words));
        std::cout << c.name << ": told after " << steady_ms() - pressed << " ms" << std::endl;
        c.heal(chosen_);
        EXPECT_EQ(qv_test::read_bytes(target), "not the download's");
    }
    resume_to_the_end();
    EXPECT_EQ(qv_test::read_bytes(target), "not the download's");
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "target.bin");
}

// The save folder is replaced by a file between two runs: Download Now!
// says the folder cannot be used and keeps the controls; once the file is
// gone the download starts afresh and ends byte-exact in the same run.
TEST_F(DiskFaultTest, SaveFolderReplacedByAFileBetweenRunsIsToldAndMended) {
    ASSERT_NO_FATAL_FAILURE(start_download());
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.wait_progress(30.0, 60000)) << "at " << p.title_progress() << "%";
    stop_watch();
    ASSERT_EQ(p.close_keeping_data(), 0) << p.error();
    fs::remove_all(chosen_);
    qv_test::write_bytes(chosen_, "a file where the folder was");

    ASSERT_NO_FATAL_FAILURE(start_program());
    EXPECT_FALSE(p.press_download_now({}, 3000));
    ASSERT_TRUE(p.confirm_message_box(10000)) << p.error();
    EXPECT_LT(p.title_progress(), 100.0);
    fs::remove(chosen_);
    // The box left the folder field focused, for the user to put it right:
    // three stops on is Download Now! again.
    ASSERT_TRUE(p.press_keys({"Tab", "Tab", "Tab"})) << p.error();
    resume_to_the_end();
}

}  // namespace
}  // namespace qv_e2e
