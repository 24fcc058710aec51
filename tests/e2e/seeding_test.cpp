// Once complete the program seeds: leechers that meet nobody else download
// the whole torrent from it, byte-exact.
#include "tests/e2e/swarm_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace qv_e2e {
namespace {

class SeedingTest : public SwarmTest {};

TEST_F(SeedingTest, AfterCompletionTheProgramAloneSeedsToLibtorrentAndAria2) {
    make_torrent("album", {{"one.bin", 6 * mib + 1000}, {"two.bin", 9 * mib + 4321}}, 18);
    ASSERT_FALSE(HasFailure());
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder);
    ASSERT_TRUE(seeder.wait_ready(30000, true));
    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    ASSERT_TRUE(wait_complete(p.default_save_folder(), 120000));
    seeder.stop();
    const std::uint16_t port = p.listen_port();
    ASSERT_NE(port, 0);

    // libtorrent, told the program's address (the tracker knows it too).
    libtorrent_options_t to_program;
    to_program.peers = {"127.0.0.1:" + std::to_string(port)};
    const std::string by_libtorrent = folder("libtorrent-leecher");
    LibtorrentPeer& leecher = add_libtorrent(by_libtorrent, to_program);
    EXPECT_TRUE(leecher.wait_ready(120000, true)) << "libtorrent got " << leecher.status().progress;
    leecher.stop();
    EXPECT_TRUE(same_content(by_libtorrent));

    // aria2 meets the program through the tracker only, and ends once it
    // has everything.
    const std::string by_aria2 = folder("aria2-leecher");
    aria2_options_t leech;
    leech.seed = false;
    Aria2Peer& aria2 = add_aria2(by_aria2, leech);
    EXPECT_EQ(aria2.wait_exit(60000), 0);
    EXPECT_TRUE(same_content(by_aria2));
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

}  // namespace
}  // namespace qv_e2e
