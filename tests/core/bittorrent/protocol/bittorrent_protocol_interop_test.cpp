// Our encrypted handshake against an independent BitTorrent client: an aria2
// seed on 127.0.0.4 that accepts encrypted connections only (no DHT, local
// discovery or peer exchange).
#include "core/common/bencode.h"
#include "tests/app/process_helpers.h"
#include "tests/core/bittorrent/protocol/handshake_fixture.h"
#include "tests/core/network/proxy_programs.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_program.h"

#include <gtest/gtest.h>

namespace {

using namespace qv_test;
using Core_BitTorrent::BitTorrentProtocolHandshake;

// The name is pasted into a shell command line unquoted, so pass a plain program name.
bool installed(const char* program) {
    return run_program({"sh", "-c", std::string("command -v ") + program}, 10000).status == 0;
}

// The probe connects without sending a byte. A failed socket call also ends in false, because
// connect then gets descriptor -1.
bool listening_at(const std::string& address, std::uint16_t port) {
    fd_guard s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = address_of(address, port);
    return ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TEST_F(HandshakeLinks, OurEncryptedHandshakeCompletesWithAnAria2SeedThatRequiresEncryption) {
    if (!installed("aria2c") || !installed("mktorrent"))
        GTEST_SKIP() << "aria2c or mktorrent is not installed (scripts/install_deps.sh installs both)";
    TempDir dir;
    const std::string folder = dir.path();
    // 102407 bytes at mktorrent's -l 15 (pieces of 2^15 bytes) give three full pieces and a last
    // one of 4103.
    write_bytes(dir.file("content.bin"), pattern(100 * 1024 + 7, 3));
    const std::string torrent = folder + "/content.torrent";
    ASSERT_EQ(run_program({"mktorrent", "-l", "15", "-o", torrent, folder + "/content.bin"}).status, 0);
    Core_Common::bencode_tree_t tree;
    const std::string bytes = read_bytes(torrent);
    ASSERT_TRUE(tree.parse(bytes.data(), bytes.size()));
    std::string info_hash;
    ASSERT_TRUE(tree.get_string("__InfoHash__", info_hash));
    // These must be 20 raw bytes, not 40 hex digits: RecordingPeer hands the hash on as a bare
    // pointer without a length.
    ASSERT_EQ(info_hash.size(), 20u);

    const std::string address = "127.0.0.4";
    const std::uint16_t port = unused_port_at(address);
    const pid_t seed = qv_test::spawn_test_program(
        {"aria2c", "--no-conf=true", "--quiet=true", "--interface=" + address, "--listen-port=" + std::to_string(port),
         "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
         "--bt-require-crypto=true", "--bt-min-crypto-level=arc4", "--seed-ratio=0.0", "--check-integrity=true",
         "--bt-seed-unverified=true", "--stop=60", "-d", folder, torrent});
    ASSERT_GT(seed, 0);
    // Built after the pid is known to be positive, since kill with 0 or -1 would signal a whole
    // group or more. As a destructor it also runs when an ASSERT returns early, and before dir is
    // destroyed.
    struct stop_t {
        pid_t pid;
        ~stop_t() {
            ::kill(pid, SIGTERM);
            wait_program(pid, 5000);
        }
    } stop{seed};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listening_at(address, port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(listening_at(address, port)) << "aria2c did not listen";

    // Plain is refused by the seed; encrypted completes.
    for (const std::uint8_t level : {0, 1}) {
        SCOPED_TRACE(int(level));
        // connect_out is no use here, as it takes the fixture's own info hash and 127.0.0.1. The
        // peer still goes into outgoing, so that it outlives the core's last callback at shutdown.
        outgoing.push_back(std::make_unique<RecordingPeer>(info_hash));
        RecordingPeer& out = *outgoing.back();
        out.connection = BitTorrentProtocolHandshake::connect(&out, address, port, level);
        ASSERT_NE(out.connection, nullptr);
        // Waiting for either outcome lets the refused plain attempt end at its close instead of
        // running into the timeout.
        ASSERT_TRUE(stack.pump_until([&] { return out.complete || out.closed; }, std::chrono::seconds(20)));
        EXPECT_EQ(out.complete, level == 1);
        if (level == 1) {
            EXPECT_EQ(out.remote_peer_id.substr(0, 3), "A2-");
            EXPECT_EQ(out.encryption_level, 1);
            EXPECT_TRUE(out.connection->get_capabilities().extension_protocol);
            // Touched at level 1 alone: after a refusal on_link_closed has already set connection
            // to null.
            out.connection->close();
        }
    }
}

}  // namespace
