// A torrent of thousands of files under the usual desktop limit of 1,024
// open files: the program keeps a few descriptors for data files and
// completes byte-exact, every file under its final name, also when it was
// closed halfway and started again. The longest and the busiest core tick
// of the download (of the second run for a restart) are recorded with the
// result.
#include "core/bittorrent/storage/storage.h"
#include "tests/e2e/swarm_fixture.h"
#include "tests/support/file_contents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace qv_e2e {
namespace {

namespace fs = std::filesystem;

// What the window should never wait longer for; recorded, not yet held.
constexpr std::int64_t longest_tick_aim_us = 50000;

// The files below a download's folder by the name they carry.
struct names_on_disk_t {
    int final_names = 0;
    int unfinished = 0;  // still carrying the unfinished suffix
};

names_on_disk_t names_on_disk(const std::string& folder) {
    names_on_disk_t names;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        if (it->path().extension() == ".qm!") {
            ++names.unfinished;
        } else {
            ++names.final_names;
        }
    }
    return names;
}

class ManyFilesTest : public SwarmTest {
protected:
    // `count` files in folders of 100, of sizes from `smallest` up in seven
    // steps of `step` bytes that do not line up with the 64 KiB pieces:
    // most pieces span files. The program is started under the descriptor
    // limit with a libtorrent seeder (sending at most `upload_limit` bytes
    // a second, 0: no limit) and Download Now! pressed.
    void start_download(int count, std::uint64_t smallest, std::uint64_t step, std::uint32_t upload_limit) {
        std::vector<content_file_t> files;
        for (int i = 0; i < count; ++i) {
            files.push_back({"d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                             smallest + static_cast<std::uint64_t>(i % 7) * step});
        }
        make_torrent("many", files, 16);
        ASSERT_FALSE(HasFailure());
        libtorrent_options_t options;
        options.upload_limit = upload_limit;
        ASSERT_TRUE(add_libtorrent(torrent_.seed_folder, options).wait_ready(120000, true))
            << "libtorrent did not seed";

        ProgramUnderTest& p = program();
        ASSERT_EQ(p.error(), "");
        p.set_open_file_limit(1024);
        ASSERT_TRUE(p.start()) << p.error();
        report_opening(0);
        ASSERT_TRUE(p.press_download_now()) << p.error();
    }

    // The time from the torrent's arrival to Download Now! enabled (the
    // opening, its log lines from byte `from` on), as the program's log
    // tells it: recorded with the result, not held to a figure (the
    // sanitised program's times are not a user's).
    void report_opening(std::size_t from) {
        const std::int64_t ms =
            program().log_ms_between(" Open the torrent file in the resource.", " Open the torrent file successfully.", from);
        std::cout << "[ OPEN     ] torrent ready to Download Now! enabled: " << ms << " ms" << std::endl;
        RecordProperty(from == 0 ? "torrent_open_ms" : "torrent_open_again_ms", std::to_string(ms));
    }

    // Waits for the end of the download (the log position `from` before
    // Download Now! was pressed), compares every file with the seed's and
    // records the core ticks the log reported since `from`.
    void finish_download(std::size_t from, int progress_ms) {
        ProgramUnderTest& p = program();
        ASSERT_TRUE(p.wait_progress(100.0, progress_ms)) << "the title stopped at " << p.title_progress() << "%";
        expect_seed_content();
        // The window hears of the end once every file has its final name
        // and the detail file is saved.
        const std::int64_t deadline = steady_ms() + 60000;
        while (p.log().find(" The task finish downloading.", from) == std::string::npos && steady_ms() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_NE(p.log().find(" The task finish downloading.", from), std::string::npos) << p.log().substr(from);
        // Kept with the test's result and shown with its cause: the sanitised
        // program's ticks are not the figure a user meets, so they are
        // reported, not held to the aim (the work per tick is held by the
        // unit tests).
        const std::string log = p.log();
        for (const char* marker : {"longest core tick so far: ", "busiest core tick so far: "}) {
            for (std::size_t at = log.find(marker, from); at != std::string::npos; at = log.find(marker, at + 1))
                std::cout << "[ TICK     ] " << log.substr(at, log.find('\n', at) - at) << std::endl;
        }
        std::cout << "[ TICK     ] aim " << longest_tick_aim_us << " us" << std::endl;
        RecordProperty("longest_core_tick_us", std::to_string(p.longest_tick_us(from)));
        RecordProperty("longest_core_tick_aim_us", std::to_string(longest_tick_aim_us));
        EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
    }

    // Every file has its final name once the title reads 100%, and equals
    // the seed's: compared here rather than with thousands of cmp runs.
    void expect_seed_content() {
        const std::string saved = program().default_save_folder() + "/" + torrent_.name + "/";
        const std::string seeded = torrent_.seed_folder + "/" + torrent_.name + "/";
        int differing = 0;
        for (const content_file_t& f : torrent_.files) {
            if (qv_test::read_bytes(saved + f.path) != qv_test::read_bytes(seeded + f.path)) ++differing;
        }
        EXPECT_EQ(differing, 0);
    }

    void download_files(int count, std::uint64_t smallest, std::uint64_t step, int progress_ms) {
        ASSERT_NO_FATAL_FAILURE(start_download(count, smallest, step, 0));
        finish_download(0, progress_ms);
    }
};

TEST_F(ManyFilesTest, ThreeThousandFilesCompleteUnderADescriptorLimit) {
    download_files(3000, 9000, 1111, 180000);
}

// Five times the files at a fifth of the size: the cost that grows with the
// number of files, not with the bytes.
TEST_F(ManyFilesTest, FifteenThousandFilesCompleteUnderADescriptorLimit) {
    download_files(15000, 1800, 222, 240000);
}

// Closed with the data kept at about a third and started again: the second
// run finds every file's data and name on disk and reads its detail file
// once more for its peers, then fetches the rest. The ticks recorded are
// the second run's, from its start of the program.
TEST_F(ManyFilesTest, FifteenThousandFilesResumeAfterARestart) {
    // 36 MiB at 2 MiB a second: slow enough to close it in the middle.
    ASSERT_NO_FATAL_FAILURE(start_download(15000, 1800, 222, 2 * mib));
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.wait_progress(30.0, 180000)) << "stopped at " << p.title_progress() << "%";
    ASSERT_EQ(p.close_keeping_data(), 0) << p.error();

    const std::size_t from = p.log().size();
    ASSERT_TRUE(p.start()) << p.error();
    report_opening(from);
    // The kept pieces show before anything is started.
    EXPECT_TRUE(p.wait_progress(20.0, 30000)) << "before Download Now! " << p.title_progress() << "%";
    ASSERT_LT(p.title_progress(), 100.0);
    ASSERT_TRUE(p.press_download_now()) << p.error();
    finish_download(from, 240000);
}

// Tiny files, each of 60 to 138 bytes: 20,000 of them, or as many as
// QV_E2E_TINY_FILES names up to the largest number the program takes
// (100,000, the count the finishing was measured with by hand on the
// release build; under the sanitizers that many take minutes).
// The window is closed as soon as the title shows the last status below
// 100%: the data is in, and its files are being written and finished. The
// program ends once the data it holds is written (finishing is called off
// between files), and the next start finishes whatever is left. Throughout,
// the title never reads 100% while a file lacks its final name, and every
// file ends byte-exact.
TEST_F(ManyFilesTest, TinyFilesFinishAcrossACloseDuringTheFinish) {
    const char* asked = std::getenv("QV_E2E_TINY_FILES");
    const int count = std::min(asked ? std::atoi(asked) : 20000,
                               static_cast<int>(Core_BitTorrent::Storage::max_file_count));
    ASSERT_GT(count, 0);
    ASSERT_NO_FATAL_FAILURE(start_download(count, 60, 13, 0));
    ProgramUnderTest& p = program();
    const std::string saved = p.default_save_folder() + "/" + torrent_.name;
    const auto all_final = [&] {
        const names_on_disk_t names = names_on_disk(saved);
        return names.unfinished == 0 && names.final_names == count;
    };

    // The title is read before the disk, which only gains final names: a
    // title of 100% with a name still missing afterwards read 100% too
    // early.
    double title = 0;
    const std::int64_t deadline = steady_ms() + 400000;
    while (title < 99.9 && steady_ms() < deadline) {
        sleep_ms(20);
        title = p.title_progress();
    }
    ASSERT_GE(title, 99.9) << "the title stopped at " << title << "%";
    // Run by hand with QV_E2E_TINY_CLOSE_AT_100 set, the close waits for
    // the title's 100% (the time from 99.9% is printed) and measures the
    // close of a completed download instead.
    if (std::getenv("QV_E2E_TINY_CLOSE_AT_100") && title < 100.0) {
        const std::int64_t from_999 = steady_ms();
        while (title < 100.0 && steady_ms() < deadline) {
            sleep_ms(20);
            title = p.title_progress();
        }
        ASSERT_GE(title, 100.0) << "the title stopped at " << title << "%";
        std::cout << "[ FINISH   ] 100% came " << steady_ms() - from_999 << " ms after 99.9%" << std::endl;
    }
    if (title >= 100.0) {
        EXPECT_TRUE(all_final()) << "the title read 100% with files unfinished";
    }
    // The stop still writes the data it holds to the disk first (one
    // unbuffered write for each tiny file): given minutes, not held to a
    // time.
    const std::int64_t close_from = steady_ms();
    ASSERT_EQ(p.close_keeping_data(300000), 0) << p.error();
    const std::int64_t close_ms = steady_ms() - close_from;
    const names_on_disk_t after_close = names_on_disk(saved);
    std::cout << "[ FINISH   ] the close took " << close_ms << " ms and left " << after_close.unfinished << " of "
              << count << " files unfinished, " << count - after_close.unfinished - after_close.final_names
              << " not yet there" << std::endl;
    RecordProperty("close_ms", std::to_string(close_ms));
    RecordProperty("left_unfinished_by_the_close", std::to_string(after_close.unfinished));

    const std::size_t from = p.log().size();
    ASSERT_TRUE(p.start()) << p.error();
    report_opening(from);
    ASSERT_TRUE(p.press_download_now()) << p.error();
    bool complete = false;
    const std::int64_t second_deadline = steady_ms() + 300000;
    while (!complete && steady_ms() < second_deadline) {
        complete = p.title_progress() >= 100.0;
        if (!complete) sleep_ms(50);
    }
    ASSERT_TRUE(complete) << "the title stopped at " << p.title_progress() << "%";
    EXPECT_TRUE(all_final()) << "the title read 100% with files unfinished";
    expect_seed_content();
    RecordProperty("longest_core_tick_us", std::to_string(p.longest_tick_us(from)));
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

}  // namespace
}  // namespace qv_e2e
