// Junk peers beside an honest seeder: each of another address (a network
// namespace pair of the test's own, one address per junk peer, since
// strikes and bans go by address) claims every piece and answers every
// request with random bytes, never hanging up. However the junk mixes with
// the seeder's good data in the pieces, every junk peer is banned after a
// few pieces of its own, the seeder is never struck, and the download ends
// byte-exact.
#include "tests/e2e/swarm_fixture.h"
#include "tests/support/network_namespace_pair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv_e2e {
namespace {

namespace fs = std::filesystem;

struct junk_run_t {
    int junk_peers = 0;
    std::uint32_t junk_rate = 0;  // bytes a second each, 0 at once
    std::uint64_t file_size = 0;
    std::uint32_t piece_log2 = 0;
    std::uint32_t seeder_rate = 0;
};

struct strike_record_t {
    std::string address;
    int count = 0;
};

struct junk_outcome_t {
    std::vector<std::string> junk_addresses;
    std::vector<JunkPeer::status_t> junk;
    bool complete = false;
    // The "Strikes" records of the task's detail file.
    std::vector<strike_record_t> strikes;
};

// The value of the attribute in the element's text, empty when absent.
std::string attribute(const std::string& element, const std::string& name) {
    const std::size_t at = element.find(" " + name + "=\"");
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 3;
    return element.substr(from, element.find('"', from) - from);
}

class JunkSwarmTest : public SwarmTest {
protected:
    void SetUp() override {
        SwarmTest::SetUp();
        if (!qv_test::NetworkNamespacePair::possible())
            GTEST_SKIP() << "junk peers of their own addresses need a network namespace pair: run as root";
        pair_ = std::make_unique<qv_test::NetworkNamespacePair>();
        ASSERT_TRUE(pair_->ready()) << pair_->error();
    }

    // The strike records the program kept in the files under the test's
    // folder (the task's detail file, written as the program closes).
    std::vector<strike_record_t> strike_records() {
        std::vector<strike_record_t> out;
        const fs::path root = fs::path(folder("program")).parent_path();
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_regular_file(error) || it->file_size(error) > 4 * mib) continue;
            std::ifstream in(it->path(), std::ios::binary);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            for (std::size_t at = text.find("<Strikes "); at != std::string::npos;
                 at = text.find("<Strikes ", at + 1)) {
                const std::string element = text.substr(at, text.find('>', at) - at);
                const std::string count = attribute(element, "count");
                out.push_back({attribute(element, "ip"), count.empty() ? 0 : std::stoi(count)});
            }
        }
        return out;
    }

    junk_outcome_t run(const junk_run_t& r) {
        junk_outcome_t outcome;
        make_torrent("data.bin", {{"data.bin", r.file_size}}, r.piece_log2);
        if (HasFailure()) return outcome;
        libtorrent_options_t honest;
        honest.upload_limit = r.seeder_rate;
        LibtorrentPeer& seeder = add_libtorrent(torrent_.seed_folder, honest);
        EXPECT_TRUE(seeder.wait_ready(30000, true)) << "libtorrent did not seed";
        ProgramUnderTest& p = program();
        EXPECT_EQ(p.error(), "");
        const std::string chosen = folder("chosen");
        if (!p.start() || !p.press_download_now(chosen)) {
            ADD_FAILURE() << p.error();
            return outcome;
        }
        const std::uint16_t port = p.listen_port();
        EXPECT_NE(port, 0);
        const std::string target = pair_->local_address() + ":" + std::to_string(port);
        std::vector<std::unique_ptr<JunkPeer>> junk;
        for (int i = 0; i < r.junk_peers; ++i) {
            const std::string address = pair_->add_remote_address(i);
            if (address.empty()) {
                ADD_FAILURE() << pair_->error();
                return outcome;
            }
            outcome.junk_addresses.push_back(address);
            junk.push_back(std::make_unique<JunkPeer>(pair_->run_remote_prefix(), torrent_.file, address, target,
                                                      folder("junk" + std::to_string(i)), 0, 0, r.junk_rate));
        }
        // A banned junk peer's dials are refused (so are those of a
        // complete peer once the download is done: the strike records
        // below tell a ban).
        const auto all_banned = [&] {
            return std::all_of(junk.begin(), junk.end(), [](const auto& j) { return j->status().refused >= 1; });
        };
        const std::int64_t deadline = steady_ms() + 200000;
        while (steady_ms() < deadline && !(all_banned() && p.title_progress() >= 100))
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        outcome.complete = static_cast<bool>(wait_complete(chosen, 30000));
        for (const auto& j : junk) outcome.junk.push_back(j->status());
        junk.clear();
        EXPECT_EQ(p.close_keeping_data(), 0) << p.error();
        outcome.strikes = strike_records();

        std::uint64_t blocks = 0;
        int most = 0;
        for (const JunkPeer::status_t& s : outcome.junk) {
            blocks += static_cast<std::uint64_t>(s.junk_blocks);
            most = std::max(most, s.junk_blocks);
        }
        int banned = 0;
        for (const strike_record_t& record : outcome.strikes) banned += record.count >= 3;
        std::cerr << r.junk_peers << " junk peers: " << banned << " banned, " << blocks << " junk blocks taken ("
                  << blocks * 16384 / mib << " MiB, the file is " << r.file_size / mib << " MiB), at most " << most
                  << " from one peer; pieces of " << (1u << r.piece_log2) / 1024 << " KiB\n";
        return outcome;
    }

    // Checks the outcome: done byte-exact, every junk peer struck out
    // (three strikes) after at most `most_pieces` of its pieces' worth of
    // junk, the seeder (on loopback) never struck.
    void expect_bounded(const junk_run_t& r, const junk_outcome_t& outcome, int most_pieces) {
        EXPECT_TRUE(outcome.complete) << "the download did not finish byte-exact";
        const int blocks_per_piece = static_cast<int>((1u << r.piece_log2) / 16384);
        ASSERT_EQ(outcome.junk.size(), static_cast<std::size_t>(r.junk_peers));
        for (std::size_t i = 0; i < outcome.junk.size(); ++i) {
            const std::string& address = outcome.junk_addresses[i];
            const auto record = std::find_if(outcome.strikes.begin(), outcome.strikes.end(),
                                             [&](const strike_record_t& s) { return s.address == address; });
            EXPECT_TRUE(record != outcome.strikes.end() && record->count >= 3)
                << "junk peer " << address << " was not banned";
            EXPECT_LE(outcome.junk[i].junk_blocks, most_pieces * blocks_per_piece) << "junk peer " << address;
        }
        for (const strike_record_t& s : outcome.strikes) EXPECT_NE(s.address, "127.0.0.1") << "the seeder was struck";
    }

    std::unique_ptr<qv_test::NetworkNamespacePair> pair_;
};

// Twenty junk peers answer every request at once, while the first pieces
// mix their junk with each other's and the seeder's blocks: each taking
// part in a failed piece is asked only for pieces of its own, so each is
// banned within a few of them.
TEST_F(JunkSwarmTest, TwentyJunkPeersAnsweringAtOnceAreBannedWithinAFewPiecesEach) {
    const junk_run_t r{20, 0, 4 * mib, 18, 256 * 1024};
    const junk_outcome_t outcome = run(r);
    expect_bounded(r, outcome, 8);
}

// Pieces of 256 blocks: the seeder and a junk peer at 2 MB/s work in the
// same pieces, and without parole no piece ever passed.
TEST_F(JunkSwarmTest, AJunkPeerAtTwoMegabytesASecondDoesNotStallFourMebibytePieces) {
    const junk_run_t r{1, 2000000, 12 * mib, 22, 1024 * 1024};
    const junk_outcome_t outcome = run(r);
    expect_bounded(r, outcome, 5);
}

// Five of them: a slower seeder and a piece more, so that each junk peer
// meets pieces of its own for its three strikes before the download ends.
TEST_F(JunkSwarmTest, FiveJunkPeersAtTwoMegabytesASecondDoNotStallFourMebibytePieces) {
    const junk_run_t r{5, 2000000, 16 * mib, 22, 512 * 1024};
    const junk_outcome_t outcome = run(r);
    expect_bounded(r, outcome, 5);
}

}  // namespace
}  // namespace qv_e2e
