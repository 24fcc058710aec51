// The program downloads from real peers the way a user runs it: Download Now!
// in its window, a tracker, libtorrent and aria2 seeders; every case ends
// byte-exact.
#include "tests/e2e/swarm_fixture.h"
#include "tests/support/shell.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qv_e2e {
namespace {

struct download_case_t {
    const char* name;
    std::vector<content_file_t> files;  // one file named "data.bin" is a single-file torrent
    std::uint32_t piece_log2;
    bool udp_tracker;
    bool libtorrent;
    bool aria2;
    int libtorrent_count;
    encryption_enum libtorrent_encryption;
    bool aria2_require_crypto;
};

void PrintTo(const download_case_t& c, std::ostream* out) { *out << c.name; }

class DownloadTest : public SwarmTest, public testing::WithParamInterface<download_case_t> {};

TEST_P(DownloadTest, FinishesByteExact) {
    const download_case_t& c = GetParam();
    const std::string name = c.files.size() == 1 ? "data.bin" : "album";
    make_torrent(name, c.files, c.piece_log2, c.udp_tracker);
    ASSERT_FALSE(HasFailure());
    std::vector<LibtorrentPeer*> libtorrent;
    for (int i = 0; c.libtorrent && i < c.libtorrent_count; ++i) {
        libtorrent_options_t options;
        options.encryption = c.libtorrent_encryption;
        libtorrent.push_back(&add_libtorrent(i == 0 ? torrent_.seed_folder : copy_of_content("lt" + std::to_string(i)),
                                             options));
    }
    if (c.aria2) {
        aria2_options_t options;
        options.require_crypto = c.aria2_require_crypto;
        add_aria2(copy_of_content("aria2"), options);
    }
    for (LibtorrentPeer* peer : libtorrent) ASSERT_TRUE(peer->wait_ready(30000, true)) << "libtorrent did not seed";

    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    if (libtorrent.size() == 1) {
        // The seeder uploads to the program (that the pool connects to a
        // tracker's peers without waiting for its round is shown on the
        // replaced clock, by the task peer pool's tests; the wait here only
        // keeps a dead swarm from hanging the test).
        while (libtorrent.front()->status().first_upload_ms == 0 && p.ms_since_start() < 60000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::int64_t first_block = libtorrent.front()->status().first_upload_ms;
        ASSERT_NE(first_block, 0) << "the seeder sent nothing in 60 s";
        std::cerr << "the seeder's first block left " << first_block - p.started_at_ms()
                  << " ms after Download Now!\n";
    }
    EXPECT_TRUE(wait_complete(p.default_save_folder(), 120000));
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
    if (libtorrent.size() == 1) {
        // The downloaded-bytes figure the download keeps: the data and the
        // protocol's few bytes around it, each received byte counted once.
        std::string hash = torrent_.info_hash_hex;
        std::transform(hash.begin(), hash.end(), hash.begin(), ::toupper);
        const std::string detail =
            qv_test::read_bytes(folder("config") + "/QuillmarVuru/downloads/" + hash + "_detail.xml");
        const std::size_t at = detail.find("DownloadBytes=\"");
        ASSERT_NE(at, std::string::npos) << detail.substr(0, 2000);
        const std::uint64_t figure = std::stoull(detail.substr(at + 15));
        EXPECT_GE(figure, torrent_.total_size);
        EXPECT_LE(figure, torrent_.total_size + torrent_.total_size / 100);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Seeders, DownloadTest,
    testing::Values(
        download_case_t{"PlainLibtorrentSeeder", {{"data.bin", 16 * mib}}, 18, false, true, false, 1,
                        encryption_enum::plain, false},
        download_case_t{"LibtorrentSeederRequiringEncryption", {{"data.bin", 16 * mib}}, 18, false, true, false, 1,
                        encryption_enum::required, false},
        download_case_t{"Aria2SeederRequiringEncryption", {{"data.bin", 16 * mib}}, 18, false, false, true, 0,
                        encryption_enum::either, true},
        download_case_t{"UdpTracker", {{"data.bin", 16 * mib}}, 18, true, true, false, 1, encryption_enum::either,
                        false},
        download_case_t{"MultiFileShortLastPiece",
                        {{"one.bin", 3 * mib + 12345}, {"sub/two.bin", 777}, {"sub/three.bin", 5 * mib + 4321}},
                        18, false, true, false, 1, encryption_enum::either, false},
        download_case_t{"ThreeSeedersAtOnce", {{"data.bin", 32 * mib}}, 18, false, true, true, 2,
                        encryption_enum::either, false}),
    [](const testing::TestParamInfo<download_case_t>& info) { return std::string(info.param.name); });

// The window's thread never waits for the disk: a plain download from a
// seeder, from the task's start (once Download Now! has handed it over) to
// its end, makes no call that may block there. The program's debug log tells
// the count of such calls the window's thread made so far, with their
// labels, at the start, at the end of the download and at the exit.
class WindowThreadTest : public SwarmTest {
protected:
    // The counts the log gave at `moment` by label (the total under ""),
    // empty when it gave none; the line goes to the test's output.
    static std::map<std::string, long long> blocking_calls_at(const std::string& log, const std::string& moment) {
        const std::string marker = "blocking calls on the window's thread " + moment + ": ";
        std::map<std::string, long long> counts;
        const std::size_t at = log.rfind(marker);
        if (at == std::string::npos) return counts;
        std::string line = log.substr(at + marker.size(), log.find('\r', at) - at - marker.size());
        std::cerr << moment << ": " << line << "\n";
        counts[""] = std::atoll(line.c_str());
        for (std::size_t comma = line.find(", "); comma != std::string::npos; comma = line.find(", ", comma + 1)) {
            const std::string entry = line.substr(comma + 2, line.find(", ", comma + 2) - comma - 2);
            const std::size_t blank = entry.rfind(' ');
            counts[entry.substr(0, blank)] = std::atoll(entry.c_str() + blank + 1);
        }
        return counts;
    }
};

TEST_F(WindowThreadTest, APlainDownloadFromItsStartToItsEndMakesNoBlockingCallOnTheWindowThread) {
    make_torrent("album", {{"one.bin", 3 * mib + 12345}, {"sub/two.bin", 777}}, 18, false);
    ASSERT_FALSE(HasFailure());
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder);
    ASSERT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";
    ProgramUnderTest& p = program();
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    ASSERT_TRUE(wait_complete(p.default_save_folder(), 120000));
    // The window hears of the end (and logs the count) once every file has
    // its final name and the detail file is saved, which may come after the
    // title's 100% and the bytes on disk: the close waits for it.
    const std::string finished = " The task finish downloading.";
    const std::int64_t deadline = steady_ms() + 60000;
    while (p.log().find(finished) == std::string::npos && steady_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(p.log().find(finished), std::string::npos) << "the window never heard of the end";
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
    const std::string log = p.log();
    std::map<std::string, long long> at_start = blocking_calls_at(log, "at the start");
    std::map<std::string, long long> at_finish = blocking_calls_at(log, "at the finish");
    ASSERT_FALSE(at_start.empty()) << "the start logged no count";
    ASSERT_FALSE(at_finish.empty()) << "the end of the download logged no count";
    // None at all, the start's own included (its looks at the files are
    // made on the storage thread).
    EXPECT_EQ(0, at_start[""]);
    EXPECT_EQ(at_finish, at_start);
    // The exit's come after the window has gone (the core stops once the
    // toolkit's loop has ended).
    EXPECT_FALSE(blocking_calls_at(log, "at the exit").empty());
}

}  // namespace
}  // namespace qv_e2e
