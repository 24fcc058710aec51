// The program under attack from another address of the network (the
// program exempts loopback from its limits, so the attacker sits in a
// network namespace of the test's own) while it downloads from a real
// seeder, with the open-file limit of a desktop session.
#include "tests/e2e/swarm_fixture.h"
#include "tests/support/connection_flood.h"
#include "tests/support/network_namespace_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qv_e2e {
namespace {

constexpr unsigned desktop_open_file_limit = 1024;

// Descriptors the process holds now (0 once it is gone).
int open_descriptors(pid_t pid) {
    std::error_code error;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++n;
    return n;
}

class HostileNetworkTest : public SwarmTest {};

TEST_F(HostileNetworkTest, DescriptorFloodFromAnotherAddressLeavesTheDownloadFinishing) {
    if (!qv_test::NetworkNamespacePair::possible())
        GTEST_SKIP() << "the attacker's address needs a network namespace pair of the test's own: run as root";
    qv_test::NetworkNamespacePair pair;
    ASSERT_TRUE(pair.ready()) << pair.error();

    std::vector<content_file_t> files;
    for (std::uint64_t i = 0; i < 200; ++i) files.push_back({"part" + std::to_string(i) + ".bin", 64 * 1024 + 7 * i});
    make_torrent("album", files, 16);
    ASSERT_FALSE(HasFailure());
    // Slow enough that the flood is up for most of the download: about
    // 45 s, twice the time the flood takes, at 40 a second, to hold the
    // program's whole descriptor limit if it kept every connection.
    libtorrent_options_t slow;
    slow.upload_limit = 300 * 1024;
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, slow);
    ASSERT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";

    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    p.set_open_file_limit(desktop_open_file_limit);
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    ASSERT_TRUE(p.wait_progress(3, 60000)) << "the download did not begin";
    const std::uint16_t port = p.listen_port();
    ASSERT_NE(port, 0);

    // Twice the program's descriptors, never a byte sent, each closed one
    // opened again; 40 a second, which the program's short listen queue
    // takes in without dropping any, so that they reach the program.
    qv_test::ConnectionFlood flood(pair, pair.local_address(), port, 2 * static_cast<int>(desktop_open_file_limit),
                                   2);
    int most_descriptors = 0;
    const std::int64_t deadline = steady_ms() + 180000;
    while (steady_ms() < deadline && p.title_progress() < 100) {
        most_descriptors = std::max(most_descriptors, open_descriptors(p.pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double progress_at_end = p.title_progress();
    ASSERT_FALSE(flood.failed()) << "the flood could not enter its namespace";
    std::cerr << "flood: " << flood.opened() << " connections opened, " << flood.closed_by_other_side()
              << " closed by the program; the program held at most " << most_descriptors << " descriptors\n";
    // The flood reached the program, which closed what went beyond its
    // share and kept a reserve for files.
    EXPECT_GT(flood.closed_by_other_side(), 100u);
    EXPECT_LT(most_descriptors, static_cast<int>(desktop_open_file_limit) - 128);
    EXPECT_EQ(progress_at_end, 100) << "the download stopped during the flood";
    EXPECT_TRUE(wait_complete(p.default_save_folder(), 30000));
    flood.stop();
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

// A junk sender (tests/e2e/junk_peer.py) at the other end of a network
// namespace pair, and the program downloading into a folder of the test's.
class JunkSenderTest : public HostileNetworkTest {
protected:
    void SetUp() override {
        HostileNetworkTest::SetUp();
        if (!qv_test::NetworkNamespacePair::possible())
            GTEST_SKIP() << "the junk sender's address needs a network namespace pair of the test's own: run as root";
        pair_ = std::make_unique<qv_test::NetworkNamespacePair>();
        ASSERT_TRUE(pair_->ready()) << pair_->error();
    }
    // Starts the program and presses Download Now! into chosen_; its
    // listening port, 0 on failure.
    std::uint16_t start_download() {
        ProgramUnderTest& p = program();
        EXPECT_EQ(p.error(), "");
        chosen_ = folder("chosen");
        if (!p.start() || !p.press_download_now(chosen_)) {
            ADD_FAILURE() << p.error();
            return 0;
        }
        return p.listen_port();
    }
    // The program's address as the junk sender dials it.
    std::string program_address(std::uint16_t port) const {
        return pair_->local_address() + ":" + std::to_string(port);
    }
    std::unique_ptr<JunkPeer> junk_sender(const std::string& target, const std::string& label,
                                          std::uint16_t listen_port = 0, const std::string& peer_id = {}) {
        return std::make_unique<JunkPeer>(pair_->run_remote_prefix(), torrent_.file, pair_->remote_address(), target,
                                          folder(label), 1, listen_port, 0, peer_id);
    }

    std::unique_ptr<qv_test::NetworkNamespacePair> pair_;
    std::string chosen_;
};

// A peer of another address claims every piece and answers with junk,
// hanging up after each junk piece and dialling again: its strikes follow
// its address, so its third piece bans it, and the download finishes
// byte-exact from the real seeder. The ban is kept with the task: after a
// restart of the program its dials are refused at once and the program
// never dials the listening port it told.
TEST_F(JunkSenderTest, AJunkSenderThatRedialsIsBannedWithinThreePiecesAndStaysBannedAfterARestart) {
    make_torrent("data.bin", {{"data.bin", 4 * mib}}, 16);
    ASSERT_FALSE(HasFailure());
    // Slow enough that the junk sender meets a download still running: its
    // interpreter and namespace take seconds to start on a loaded machine
    // (at 512 KiB/s the download once ended 10 s after the click, before
    // the junk sender's first dial, and its dials were refused by a seed;
    // at 192 KiB/s, under a whole suite run eight at a time, 23 s after).
    libtorrent_options_t slow;
    slow.upload_limit = 96 * 1024;
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, slow);
    ASSERT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";
    const std::uint16_t port = start_download();
    ASSERT_NE(port, 0);
    ProgramUnderTest& p = program();

    JunkPeer::status_t before;
    std::uint16_t junk_port = 0;
    {
        const std::unique_ptr<JunkPeer> junk = junk_sender(program_address(port), "junk");
        junk_port = junk->port();
        const std::int64_t deadline = steady_ms() + 120000;
        while (steady_ms() < deadline && junk->status().refused < 3 && junk->running())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        before = junk->status();
    }
    std::cerr << "junk sender: " << before.accepted << " dials answered, " << before.refused << " refused, "
              << before.junk_pieces << " junk pieces, dialled " << before.dialled_in << " times\n";
    ASSERT_GE(before.refused, 3) << "the junk sender was never banned";
    EXPECT_GE(before.junk_pieces, 1);
    EXPECT_LE(before.junk_pieces, 3);
    // Closed as soon as the ban is seen, most likely in the middle.
    ASSERT_EQ(p.close_keeping_data(), 0) << p.error();

    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    const std::uint16_t port_after = p.listen_port();
    ASSERT_NE(port_after, 0);
    const std::unique_ptr<JunkPeer> again = junk_sender(program_address(port_after), "junk-again", junk_port);
    EXPECT_TRUE(wait_complete(chosen_, 120000));
    const std::int64_t deadline = steady_ms() + 60000;
    while (steady_ms() < deadline && again->status().refused < 5 && again->running())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const JunkPeer::status_t after = again->status();
    EXPECT_GE(after.refused, 5) << "the junk sender could not dial the restarted program";
    EXPECT_EQ(after.accepted, 0) << "taken in again after the restart";
    EXPECT_EQ(after.dialled_in, 0) << "dialled again after the restart";
    EXPECT_EQ(after.junk_pieces, 0);
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

// A private torrent whose two tracker tiers never answer switches from one
// to the other again and again, and each switch closes the connections.
// What the task knows stays: the seeder that dialled in is dialled again,
// the banned junk sender is neither taken in again nor dialled, and the
// download finishes byte-exact.
TEST_F(JunkSenderTest, ATrackerTierSwitchKeepsTheBanAndDialsTheKnownSeederAgain) {
    private_torrent_ = true;
    announce_tiers_ = {"http://127.0.0.1:1/announce", "http://127.0.0.1:2/announce"};
    make_torrent("data.bin", {{"data.bin", 6 * mib}}, 16);
    ASSERT_FALSE(HasFailure());
    const std::uint16_t port = start_download();
    ASSERT_NE(port, 0);
    ProgramUnderTest& p = program();
    // No tracker names it: it dials the program once, and only the program
    // can bring their connection back after a switch.
    libtorrent_options_t slow;
    slow.upload_limit = 256 * 1024;
    slow.peers = {"127.0.0.1:" + std::to_string(port)};
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, slow);
    ASSERT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";
    const std::unique_ptr<JunkPeer> junk = junk_sender(program_address(port), "junk");

    const std::int64_t deadline = steady_ms() + 120000;
    while (steady_ms() < deadline && junk->status().refused < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const JunkPeer::status_t banned = junk->status();
    ASSERT_GE(banned.refused, 3) << "the junk sender was never banned";
    // How many pieces the ban took is held by the redial case above: here
    // the seeder dials in once and is slow, so the junk often lands in pieces
    // it half filled, and such a piece is blamed only at its second failure
    // (4 junk pieces in one run beside other end-to-end cases).
    EXPECT_LE(banned.junk_pieces, 5);
    // A switch closed the seeder's connection and the program dialled it.
    while (steady_ms() < deadline && seeder.status().incoming < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(seeder.status().incoming, 1) << "the seeder was not dialled again after a tier switch";
    EXPECT_TRUE(wait_complete(chosen_, 120000));
    const JunkPeer::status_t after = junk->status();
    std::cerr << "junk sender: " << after.accepted << " dials answered, " << after.refused << " refused, "
              << after.junk_pieces << " junk pieces, dialled " << after.dialled_in << " times; the seeder was dialled "
              << seeder.status().incoming << " times\n";
    EXPECT_GT(after.refused, banned.refused) << "the junk sender could not dial after the switch";
    EXPECT_EQ(after.accepted, banned.accepted) << "taken in again after a tier switch";
    EXPECT_EQ(after.junk_pieces, banned.junk_pieces);
    EXPECT_EQ(after.dialled_in, banned.dialled_in) << "dialled after its ban";
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

// Peer ids travel in every handshake: a junk sender of another address
// shows the honest seeder's id. It is banned by its address, and the seeder
// that dials in afterwards with that id is taken in and the download
// finishes byte-exact; the junk sender stays banned.
TEST_F(JunkSenderTest, AJunkSenderShowingTheSeedersPeerIdIsBannedAndTheSeederIsNeverRefused) {
    // No tracker answers: the program meets only those who dial it.
    announce_tiers_ = {"http://127.0.0.1:1/announce"};
    make_torrent("data.bin", {{"data.bin", 4 * mib}}, 16);
    ASSERT_FALSE(HasFailure());
    const std::uint16_t port = start_download();
    ASSERT_NE(port, 0);
    ProgramUnderTest& p = program();
    const std::string seeder_id = "-LT2080-honestseeder";
    const std::unique_ptr<JunkPeer> junk = junk_sender(program_address(port), "junk", 0, seeder_id);
    std::int64_t deadline = steady_ms() + 120000;
    while (steady_ms() < deadline && junk->status().refused < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const JunkPeer::status_t banned = junk->status();
    ASSERT_GE(banned.refused, 3) << "the junk sender was never banned";

    libtorrent_options_t dialling;
    dialling.peers = {"127.0.0.1:" + std::to_string(port)};
    dialling.peer_id = seeder_id;
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, dialling);
    ASSERT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";
    EXPECT_TRUE(wait_complete(chosen_, 120000));
    deadline = steady_ms() + 30000;
    while (steady_ms() < deadline && junk->status().refused <= banned.refused)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const JunkPeer::status_t after = junk->status();
    std::cerr << "junk sender: " << after.accepted << " dials answered, " << after.refused << " refused, "
              << after.junk_pieces << " junk pieces; the seeder was refused " << seeder.status().refused
              << " times\n";
    EXPECT_EQ(seeder.status().refused, 0) << "the seeder was refused for the id the junk sender showed";
    EXPECT_GT(after.refused, banned.refused) << "the junk sender could not dial again";
    EXPECT_EQ(after.accepted, banned.accepted) << "the junk sender was taken in again";
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
}

}  // namespace
}  // namespace qv_e2e
