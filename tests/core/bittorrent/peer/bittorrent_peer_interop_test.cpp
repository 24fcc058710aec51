// Our peers against an independent BitTorrent client on 127.0.0.1: Debian's
// aria2 seeds a multi-file torrent with a short last piece to our task, and
// downloads it from our seeding task (no tracker, DHT, local discovery or
// peer exchange: we connect to it by hand).
#include "core/common/bencode.h"
#include "core/common/owner_thread_waits.h"
#include "platform/clock.h"
#include "platform/process_spawn.h"
#include "tests/app/process_helpers.h"
#include "tests/core/bittorrent/peer/peer_pool_fixture.h"
#include "tests/core/network/proxy_programs.h"
#include "tests/support/aria2_program.h"
#include "tests/support/file_contents.h"
#include "tests/support/waiting_ticks.h"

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
        // Every tick is watched: one that gave the pumping thread's
        // processor up of its own accord (a sleep, a lock another thread
        // held, a page read from the disk) waited on the window's thread.
        stack.host().set_ticks_watched(true);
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

    // The ticks since the watch's last reset that waited, recorded rather
    // than asserted: the storage lock (the storage thread's queues) is taken
    // on the window's thread to queue a write or a read, to ask whether a
    // piece still has a write queued and to take the finished ones, and now
    // and then the storage thread holds it just then (one tick in a thousand
    // or so waits for it). A stop's ticks meet the storage thread finishing
    // the stop's own work: on a loaded machine a holder of that lock (or of
    // the address space's) is preempted now and then, and the tick waits for
    // the scheduler, not for work the program asked for (once in a
    // whole-suite run at a load of 12: 136 ms, 1.5 ms of it on the CPU).
    // What the program itself waits for is counted by the seam, and must be
    // nothing.
    void record_waiting_ticks(const std::string& phase) {
        RecordProperty("waiting_ticks_" + phase, waiting_ticks_report(stack.host().tick_watch()));
    }

    std::vector<torrent_content_t> files_;
    std::string torrent_;
    pid_t pid_ = -1;
};

// Our task downloads from an aria2 seed byte for byte, with the cache and
// without. Without it the download never waits on the window's thread:
// every block is a write queued on the storage thread, and every finished
// piece, small as it is, is read back and hashed on the check worker, its
// verdict coming back as a message. The stop after it waits for nothing
// either way. The seam counts each disk transfer, open, sleep and wait for
// another thread made on the owner thread; the core host's watch counts
// every tick in which the thread waited for anything, reported.
TEST_F(Aria2Interop, OurTaskDownloadsATorrentFromAnAria2SeedByteForByte) {
    const std::string seed_folder = dir_.file("aria2-seed");
    for (const auto& f : files_) {
        std::filesystem::create_directories(seed_folder + "/top");
        write_bytes(seed_folder + "/top/" + f.name, f.bytes);
    }
    struct case_t {
        const char* name;
        std::int32_t cache_min_mib;
    };
    const case_t cases[] = {{"cache on", 5}, {"cache off", 0}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        context_->disk.cache_min_mib = c.cache_min_mib;
        // A seed of its own: aria2 takes one connection of our peer id.
        const std::uint16_t port = start_aria2(seed_folder, true);
        PeerTestTask& task = make_task(files_, 32768, false, false);
        const std::uint64_t before = Core_Common::owner_blocking_calls();
        stack.host().reset_tick_watch();
        BitTorrentPeer* peer = task.pool->peer_connect(loopback_ip(), port, peer_source_manual, -1, 0);
        ASSERT_TRUE(peer->connect());
        // Complete files lose their unfinished names on the storage thread.
        const auto finished = [&] {
            for (std::size_t i = 0; i < files_.size(); ++i) {
                if (task.manage->get_file(i)->is_unfinished()) return false;
            }
            return true;
        };
        ASSERT_TRUE(pump_until([&] { return task.counted_pieces == task.manage->piece_count() && finished(); },
                               std::chrono::seconds(60)));
        const std::uint64_t waits = Core_Common::owner_blocking_calls() - before;
        const char* last = Core_Common::last_owner_blocking_call();
        if (c.cache_min_mib == 0) {
            EXPECT_EQ(waits, 0u) << (last ? last : "");
        } else {
            // Reported: the cache's hashing ahead may still be waited for.
            RecordProperty("owner_thread_waits_cache_on", std::to_string(waits));
        }
        record_waiting_ticks(std::string("download_") + (c.cache_min_mib ? "cache_on" : "cache_off"));
        EXPECT_TRUE(task.failed_pieces.empty());
        for (std::size_t i = 0; i < files_.size(); ++i) {
            EXPECT_TRUE(read_bytes(Core_Common::wide_to_utf8(task.manage->get_file(i)->full_path())) ==
                        files_[i].bytes);
        }
        ASSERT_EQ(task.pool->connected().size(), 1u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(task.pool->connected()[0]->peer_id()), 3), "A2-");
        // The seed goes and its link with it before the next one starts.
        ::kill(pid_, SIGTERM);
        wait_program(pid_, 5000);
        pid_ = -1;
        EXPECT_TRUE(pump_until([&] { return task.pool->connected().empty(); }));
        task.pool->peer_clear_all();
        // The stop hands the closing of the files to the storage thread.
        const std::uint64_t before_stop = Core_Common::owner_blocking_calls();
        stack.host().reset_tick_watch();
        bool stopped = false;
        task.manage->begin_stop([&] { stopped = true; });
        ASSERT_TRUE(pump_until([&] { return stopped; }));
        const char* last_in_stop = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(Core_Common::owner_blocking_calls() - before_stop, 0u) << (last_in_stop ? last_in_stop : "");
        record_waiting_ticks(std::string("stop_") + (c.cache_min_mib ? "cache_on" : "cache_off"));
    }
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
    EXPECT_EQ(task.pool->uploaded(), 240001u);
}

// Seeding never waits on the window's thread, whatever the cache does:
// every block aria2 asks for is read by the storage thread (as a block, or
// as a whole piece the read cache keeps) and sent when the read comes back.
// Nor does the stop that follows: the files are closed on the storage
// thread and the stop completes when its message comes back. The seam
// counts each disk transfer, open, close, sleep and wait for another thread
// made on the owner thread; the core host's watch counts every tick in which
// the thread waited for anything, reported.
TEST_F(Aria2Interop, SeedingToAnAria2LeecherNeverWaitsOnTheOwnerThread) {
    struct case_t {
        const char* name;
        std::int32_t cache_min_mib;
        bool read_cache;
    };
    const case_t cases[] = {
        {"cache off", 0, false},
        {"cache on, reads not cached", 5, false},
        {"cache on, whole pieces loaded for reads", 5, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        context_->disk.cache_min_mib = c.cache_min_mib;
        context_->disk.read_cache = c.read_cache;
        const std::string leech_folder = dir_.file(std::string("aria2-leech-") + std::to_string(&c - cases));
        std::filesystem::create_directories(leech_folder);
        const std::uint16_t port = start_aria2(leech_folder, false);
        PeerTestTask& task = make_task(files_, 32768, true, false);
        const std::uint64_t before = Core_Common::owner_blocking_calls();
        BitTorrentPeer* peer = task.pool->peer_connect(loopback_ip(), port, peer_source_manual, -1, 0);
        ASSERT_TRUE(peer->connect());
        int status = -1;
        stack.host().reset_tick_watch();
        ASSERT_TRUE(pump_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(60)));
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const auto& f : files_) EXPECT_TRUE(read_bytes(leech_folder + "/top/" + f.name) == f.bytes) << f.name;
        EXPECT_EQ(task.pool->uploaded(), 240001u);
        record_waiting_ticks("seeding_" + std::to_string(&c - cases));
        task.pool->peer_clear_all();
        stack.host().reset_tick_watch();
        bool stopped = false;
        task.manage->begin_stop([&] { stopped = true; });
        EXPECT_TRUE(task.manage->stopping());
        EXPECT_EQ(1, task.manage->prepare_count());
        ASSERT_TRUE(pump_until([&] { return stopped; }));
        EXPECT_FALSE(task.manage->stopping());
        EXPECT_EQ(0, task.manage->prepare_count());
        for (std::size_t i = 0; i < files_.size(); ++i) EXPECT_FALSE(task.manage->get_file(i)->is_open());
        const char* last = Core_Common::last_owner_blocking_call();
        EXPECT_EQ(Core_Common::owner_blocking_calls() - before, 0u) << (last ? last : "");
        record_waiting_ticks("stop_" + std::to_string(&c - cases));
    }
}

}  // namespace
