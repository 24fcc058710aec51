// The program against a tracker that names 50,000 addresses nobody answers
// at, beside a tracker that names the one seeder 10 s late: the addresses
// are routed into a namespace of the test's own that drops them, so each
// connect to them waits for its time-out (a route that refuses them would
// fail each connect at once and prove nothing).
#include "tests/app/process_helpers.h"
#include "tests/e2e/swarm_fixture.h"
#include "tests/support/file_contents.h"
#include "tests/support/network_namespace_pair.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace qv_e2e {
namespace {

constexpr std::uint32_t silent_addresses = 50000;

// Compact tracker peers: 4 address bytes and 2 port bytes each.
std::string compact_peer(std::uint32_t ip_host_order, std::uint16_t port) {
    const std::uint32_t ip = htonl(ip_host_order);
    const std::uint16_t p = htons(port);
    return std::string(reinterpret_cast<const char*>(&ip), 4) + std::string(reinterpret_cast<const char*>(&p), 2);
}

class CrowdedTrackerTest : public SwarmTest {
protected:
    // 10.99.0.0/16 is routed to a namespace of the test's own that holds
    // none of those addresses and forwards nothing: it drops what comes,
    // and a connect there times out as one to a vanished host does.
    testing::AssertionResult route_silent_addresses() {
        silent_ = std::make_unique<qv_test::NetworkNamespacePair>();
        if (!silent_->ready()) return testing::AssertionFailure() << silent_->error();
        const qv_test::run_result_t result = qv_test::run_program(
            {"ip", "route", "add", "10.99.0.0/16", "via", qv_test::NetworkNamespacePair::remote_address()}, 10000);
        if (result.status != 0) return testing::AssertionFailure() << "ip route add: " << result.output;
        return testing::AssertionSuccess();
    }

    std::unique_ptr<qv_test::NetworkNamespacePair> silent_;

    // A fresh copy of the program (settings of its own, so no history of
    // another run) downloads into folder(label): the milliseconds from the
    // start to 100%, byte-exact, or -1.
    std::int64_t download(const std::string& label) {
        setenv("XDG_CONFIG_HOME", folder("config-" + label).c_str(), 1);
        program_ = std::make_unique<ProgramUnderTest>(folder("program-" + label), torrent_.file, "E2E Download");
        ProgramUnderTest& p = *program_;
        const std::string target = folder("download-" + label);
        if (!p.error().empty() || !p.start() || !p.press_download_now(target)) {
            ADD_FAILURE() << label << ": " << p.error();
            return -1;
        }
        const bool done = p.wait_progress(100.0, 200000);
        const std::int64_t took = p.ms_since_start();
        EXPECT_TRUE(done) << label << ": the title stopped at " << p.title_progress() << "%";
        EXPECT_TRUE(wait_complete(target, 30000)) << label;
        EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
        return done ? took : -1;
    }
};

TEST_F(CrowdedTrackerTest, FiftyThousandSilentAddressesLeaveALateSeederDoneWithinTwiceTheTimeWithoutThem) {
    if (::geteuid() != 0 || std::getenv("QV_E2E_ISOLATED") == nullptr)
        GTEST_SKIP() << "the silent addresses need a network namespace of the test's own (tests/e2e/run_isolated.sh as root)";
    ASSERT_TRUE(route_silent_addresses());
    const std::string flood_peers = dir_.file("flood.peers"), seeder_peers = dir_.file("seeder.peers");
    ScriptedTracker flood(flood_peers, 0, true, folder("logs"), "flood");
    ScriptedTracker late(seeder_peers, 10000, false, folder("logs"), "late");
    announce_tiers_ = {flood.url(), late.url()};
    ASSERT_FALSE(announce_tiers_[0].empty() || announce_tiers_[1].empty()) << "a scripted tracker did not start";
    make_torrent("data.bin", {{"data.bin", 16 * mib}}, 18);
    ASSERT_FALSE(HasFailure());
    // About 16 s of transfer, so that the download's own time is steady.
    libtorrent_options_t limited;
    limited.upload_limit = 1024 * 1024;
    LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, limited);
    ASSERT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";
    qv_test::write_bytes(seeder_peers, compact_peer(0x7F000001u, seeder.port()));

    const std::int64_t quiet = download("quiet");
    ASSERT_GT(quiet, 0);
    std::string silent;
    for (std::uint32_t i = 1; i <= silent_addresses; ++i) silent += compact_peer(0x0A630000u | i, 6881);
    qv_test::write_bytes(flood_peers, silent);
    const int flood_announces = flood.announces();
    const std::int64_t crowded = download("crowded");
    std::cerr << "the late seeder alone: done in " << quiet << " ms; beside " << silent_addresses
              << " silent addresses: " << crowded << " ms\n";
    EXPECT_GT(flood.announces(), flood_announces) << "the crowded run never heard the silent addresses";
    ASSERT_GT(crowded, 0);
    EXPECT_LE(crowded, 2 * quiet);
}

}  // namespace
}  // namespace qv_e2e
