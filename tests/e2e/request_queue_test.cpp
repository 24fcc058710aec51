// Seeders that queue few requests: a peer whose queue is full drops further
// requests without a word (unless it speaks the fast extension), so a
// downloader that keeps more outstanding than the peer announced waits for
// them until its request time-out. The program downloads from such a seeder
// as fast as libtorrent does, and two copies of it work together behind an
// upload limit.
#include "tests/e2e/swarm_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>

namespace qv_e2e {
namespace {

namespace fs = std::filesystem;

class RequestQueueTest : public SwarmTest {};

// libtorrent set to queue 50 requests per peer and to upload 8 MB/s: its own
// leecher and then the program download from it alone. Before, the program
// kept up to 250 requests outstanding, 200 of them were dropped and it
// finished only when they timed out after 300 s.
TEST_F(RequestQueueTest, TheProgramDownloadsFromASeederQueueingFiftyAsFastAsLibtorrentDoes) {
    make_torrent("queue.bin", {{"queue.bin", 64 * mib + 1234}}, 20);
    ASSERT_FALSE(HasFailure());
    libtorrent_options_t seeding;
    seeding.upload_limit = 8'000'000;
    seeding.request_queue = 50;
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, seeding);
    ASSERT_TRUE(seeder.wait_ready(30000, true));

    libtorrent_options_t to_seeder;
    to_seeder.peers = {"127.0.0.1:" + std::to_string(seeder.port())};
    const std::string by_libtorrent = folder("libtorrent-leecher");
    const std::int64_t libtorrent_started = steady_ms();
    LibtorrentPeer& leecher = add_libtorrent(by_libtorrent, to_seeder);
    ASSERT_TRUE(leecher.wait_ready(120000, true)) << "libtorrent got " << leecher.status().progress;
    const std::int64_t libtorrent_ms = steady_ms() - libtorrent_started;
    leecher.stop();
    EXPECT_TRUE(same_content(by_libtorrent));

    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    // Well short of the 300 s a dropped request waited for.
    ASSERT_TRUE(p.wait_progress(100.0, static_cast<int>(std::max<std::int64_t>(4 * libtorrent_ms, 60000))))
        << "the title stopped at " << p.title_progress() << "%; libtorrent took " << libtorrent_ms << " ms";
    const std::int64_t program_ms = p.ms_since_start();
    EXPECT_TRUE(wait_complete(p.default_save_folder(), 10000));
    EXPECT_LE(program_ms, libtorrent_ms * 3 / 2) << "libtorrent took " << libtorrent_ms << " ms";
    std::cerr << "from a seeder queueing 50 at 8 MB/s: the program " << program_ms << " ms, libtorrent "
              << libtorrent_ms << " ms\n";
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

// A copy of the program that seeds behind the ADSL connection type's upload
// limit, and another that downloads from it alone: it finishes in the time
// the limit allows.
TEST_F(RequestQueueTest, TwoCopiesOfTheProgramOneSeedingBehindAnUploadLimit) {
    // Ten pieces, the last one short: 15 s at the limit.
    make_torrent("limited.bin", {{"limited.bin", 612 * 1024}}, 16);
    ASSERT_FALSE(HasFailure());
    // The seeding copy: a HOME of its own holding the whole content in its
    // download folder, which Download Now! checks and then seeds.
    const std::string seeder_home = folder("seeding-copy");
    set_program_setting("ConnectionType", "1", seeder_home + "/config");
    fs::create_directories(seeder_home + "/Downloads");
    fs::copy_file(torrent_.seed_folder + "/limited.bin", seeder_home + "/Downloads/limited.bin");
    ProgramUnderTest seeding(folder("seeding-program"), torrent_.file, "E2E Seed");
    ASSERT_EQ(seeding.error(), "");
    seeding.set_environment({"HOME=" + seeder_home, "XDG_CONFIG_HOME=" + seeder_home + "/config",
                             "XDG_RUNTIME_DIR=" + seeder_home});
    ASSERT_TRUE(seeding.start()) << seeding.error();
    ASSERT_TRUE(seeding.press_download_now()) << seeding.error();
    ASSERT_TRUE(seeding.wait_progress(100.0, 60000)) << "the seeding copy shows " << seeding.title_progress() << "%";

    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    // 40960 bytes per second.
    const std::int64_t allowed_ms = static_cast<std::int64_t>(torrent_.total_size * 1000 / 40960);
    ASSERT_TRUE(p.wait_progress(100.0, static_cast<int>(allowed_ms * 3)))
        << "the title stopped at " << p.title_progress() << "%";
    const std::int64_t program_ms = p.ms_since_start();
    EXPECT_TRUE(wait_complete(p.default_save_folder(), 10000));
    std::cerr << "behind the upload limit: " << program_ms << " ms, the limit allows " << allowed_ms << " ms\n";
    // The limit held: the bytes took at least the time it allows. (That
    // nothing waited for a dropped request's 300 s time-out shows in the
    // wait above, which ends at three times the limit's time.)
    EXPECT_GE(program_ms, allowed_ms * 7 / 10);
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
    EXPECT_EQ(seeding.close_keeping_data(), 0) << seeding.error();
}

}  // namespace
}  // namespace qv_e2e
