// Transmission against the program, both ways. Transmission keeps no more
// requests outstanding at a peer than the peer's "reqq" and tops them up
// about once a second, so a small announced queue holds its download speed
// down (50 gave under 1 MB/s). It refuses peers on 127.x: it runs in a
// network namespace of its own, joined to the test's by a veth pair.
#include "tests/e2e/private_network.h"
#include "tests/e2e/swarm_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

namespace qv_e2e {
namespace {

class TransmissionTest : public SwarmTest {
protected:
    void SetUp() override {
        SwarmTest::SetUp();
        if (HasFatalFailure()) return;
        if (!PrivateNetwork::is_root())
            GTEST_SKIP() << "Transmission refuses peers on 127.x; the test joins two network namespaces of its own "
                            "by a veth pair, which needs root";
        network_ = std::make_unique<PrivateNetwork>();
        ASSERT_EQ(network_->error(), "");
        tracker_public_ip_ = PrivateNetwork::first_ip;
    }
    void TearDown() override {
        SwarmTest::TearDown();
        network_.reset();
    }

    TransmissionPeer& add_transmission(
        transmission_encryption_enum encryption = transmission_encryption_enum::preferred) {
        auto peer = std::make_unique<TransmissionPeer>(network_->in_second(), PrivateNetwork::second_ip, folder("logs"),
                                                       encryption);
        TransmissionPeer& ref = *peer;
        peers_.push_back(std::move(peer));
        return ref;
    }

    // Transmission downloads the torrent into folder(label) from whoever
    // seeds it; true once it has every piece and the copy matches the
    // seed's. `took_ms` is the time from adding it to its last piece,
    // reported for the comparison scripts/bench_transmission.sh makes.
    bool transmission_downloads(const std::string& label, transmission_encryption_enum encryption,
                                std::int64_t& took_ms) {
        TransmissionPeer& t = add_transmission(encryption);
        if (!t.wait_ready(30000)) {
            ADD_FAILURE() << "transmission-daemon did not answer";
            return false;
        }
        const std::string target = folder(label);
        const std::int64_t started = steady_ms();
        if (!t.add(torrent_.file, target)) {
            ADD_FAILURE() << "transmission-remote could not add the torrent";
            return false;
        }
        if (!t.wait_done(200000)) {
            ADD_FAILURE() << "Transmission did not finish:\n" << t.details();
            return false;
        }
        took_ms = steady_ms() - started;
        // It writes the rest of its cache as it ends.
        t.stop();
        return same_content(target);
    }

    std::unique_ptr<PrivateNetwork> network_;
};

TEST_F(TransmissionTest, TransmissionDownloadsFromTheProgramPlainAndEncryptedAndTheProgramFromIt) {
    // Nine pieces of 1 MiB, the last one short, for the exchange both ways,
    // plain and encrypted; the speed comparison of
    // scripts/bench_transmission.sh takes 48 MiB.
    const bool bench = std::getenv("QV_BENCH_TRANSMISSION") != nullptr;
    make_torrent("transfer.bin", {{"transfer.bin", (bench ? 48 : 8) * mib + 4321}}, 20);
    ASSERT_FALSE(HasFailure());

    // Transmission seeds (it checks the data first); the program downloads
    // from it alone.
    TransmissionPeer& seeding = add_transmission();
    ASSERT_TRUE(seeding.wait_ready(30000));
    ASSERT_TRUE(seeding.add(torrent_.file, torrent_.seed_folder));
    ASSERT_TRUE(seeding.wait_done(60000)) << seeding.details();
    ProgramUnderTest& p = program();
    ASSERT_EQ(p.error(), "");
    ASSERT_TRUE(p.start()) << p.error();
    ASSERT_TRUE(p.press_download_now()) << p.error();
    ASSERT_TRUE(wait_complete(p.default_save_folder(), 180000)) << seeding.details();
    const std::int64_t program_ms = p.ms_since_start();
    seeding.stop();

    // Transmission downloads from the program alone, plain (it prefers
    // plain connections) and encrypted (it takes no other); with
    // QV_BENCH_TRANSMISSION set, then from libtorrent alone the same two ways.
    using enum transmission_encryption_enum;
    std::int64_t from_program_ms = 0, from_program_encrypted_ms = 0;
    EXPECT_TRUE(transmission_downloads("from-program", tolerated, from_program_ms));
    EXPECT_TRUE(transmission_downloads("from-program-encrypted", required, from_program_encrypted_ms));
    EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
    // The same two downloads from libtorrent only for the benchmark.
    if (!bench) return;
    libtorrent_options_t libtorrent_seeding;
    libtorrent_seeding.listen_ip = PrivateNetwork::first_ip;
    LibtorrentPeer& libtorrent = add_libtorrent(torrent_.seed_folder, libtorrent_seeding);
    ASSERT_TRUE(libtorrent.wait_ready(30000, true));
    std::int64_t from_libtorrent_ms = 0, from_libtorrent_encrypted_ms = 0;
    EXPECT_TRUE(transmission_downloads("from-libtorrent", tolerated, from_libtorrent_ms));
    EXPECT_TRUE(transmission_downloads("from-libtorrent-encrypted", required, from_libtorrent_encrypted_ms));

    // The speed against libtorrent's is measured by
    // scripts/bench_transmission.sh from this line, over several runs.
    std::cerr << "[ TRANSMISSION ] the program from Transmission " << program_ms
              << " ms; Transmission from the program " << from_program_ms << " ms plain, "
              << from_program_encrypted_ms << " ms encrypted; from libtorrent " << from_libtorrent_ms
              << " ms plain, " << from_libtorrent_encrypted_ms << " ms encrypted" << std::endl;
}

}  // namespace
}  // namespace qv_e2e
