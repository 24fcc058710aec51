// Our peers against an independent BitTorrent client on 127.0.0.1: Debian's
// aria2 seeds a multi-file torrent with a short last piece to our task, and
// downloads it from our seeding task (no tracker, DHT, local discovery or
// peer exchange: we connect to it by hand).
#include "core/common/bencode.h"
#include "platform/process_spawn.h"
#include "tests/app/process_helpers.h"
#include "tests/core/bittorrent/peer/peer_pool_fixture.h"
#include "tests/core/network/proxy_programs.h"
#include "tests/support/aria2_program.h"
#include "tests/support/file_contents.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

namespace {

using namespace qv_test;

class Aria2Interop : public PeerLinks {
protected:
    void SetUp() override {
        if (!aria2_installed()) GTEST_SKIP() << "aria2c is not installed (scripts/install_deps.sh installs it)";
        options().no_choke_round = true;
        files_ = {{"a.bin", random_content(150001)}, {"b.bin", random_content(90000)}};
        torrent_ = dir_.file("content.torrent");
        write_bytes(torrent_, hashed_torrent(files_, 32768));
    }
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_program(pid_, 5000);
        }
    }
    // aria2 on 127.0.0.1 with its own port, saving under folder.
    std::uint16_t start_aria2(const std::string& folder, bool seed) {
        const std::uint16_t port = qv_test::start_aria2(torrent_, folder, seed, pid_);
        EXPECT_GT(pid_, 0);
        EXPECT_NE(port, 0) << "aria2c did not listen";
        return port;
    }

    std::vector<torrent_content_t> files_;
    std::string torrent_;
    pid_t pid_ = -1;
};

TEST_F(Aria2Interop, OurTaskDownloadsATorrentFromAnAria2SeedByteForByte) {
    const std::string seed_folder = dir_.file("aria2-seed");
    for (const auto& f : files_) {
        std::filesystem::create_directories(seed_folder + "/top");
        write_bytes(seed_folder + "/top/" + f.name, f.bytes);
    }
    const std::uint16_t port = start_aria2(seed_folder, true);
    PeerTestTask& task = make_task(files_, 32768, false, false);
    BitTorrentPeer* peer = task.pool->peer_connect(loopback_ip(), port, peer_source_manual, -1, 0);
    ASSERT_TRUE(peer->connect());
    // Complete files lose their unfinished names on the storage thread.
    const auto finished = [&] {
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (task.manage->get_file(i)->m_unfinished) return false;
        }
        return true;
    };
    ASSERT_TRUE(pump_until([&] { return task.counted_pieces == task.manage->piece_count() && finished(); },
                           std::chrono::seconds(60)));
    for (std::size_t i = 0; i < files_.size(); ++i)
        EXPECT_TRUE(read_bytes(Core_Common::wide_to_utf8(task.manage->get_file(i)->full_path())) == files_[i].bytes);
    ASSERT_EQ(task.pool->connected().size(), 1u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(task.pool->connected()[0]->peer_id), 3), "A2-");
}

TEST_F(Aria2Interop, AnAria2LeecherDownloadsTheTorrentFromOurSeedingTask) {
    const std::string leech_folder = dir_.file("aria2-leech");
    std::filesystem::create_directories(leech_folder);
    const std::uint16_t port = start_aria2(leech_folder, false);
    PeerTestTask& task = make_task(files_, 32768, true, false);
    BitTorrentPeer* peer = task.pool->peer_connect(loopback_ip(), port, peer_source_manual, -1, 0);
    ASSERT_TRUE(peer->connect());
    // aria2 ends by itself once it has every byte (no seeding time).
    int status = -1;
    ASSERT_TRUE(pump_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(60)));
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const auto& f : files_) EXPECT_TRUE(read_bytes(leech_folder + "/top/" + f.name) == f.bytes) << f.name;
    EXPECT_EQ(task.pool->uploaded, 240001u);
}

}  // namespace
