#pragma once
// Debian's aria2 as the other BitTorrent client of a test: on 127.0.0.1 with
// a port of its own, no DHT, local discovery or peer exchange, seeding a
// torrent from a folder or downloading it into one. It finds peers through
// the torrent's tracker, or a test connects to it by hand.
#include "platform/process_spawn.h"
#include "tests/app/process_helpers.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/support/test_program.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

inline bool aria2_installed() { return run_program({"sh", "-c", "command -v aria2c"}, 10000).status == 0; }

inline bool listening_at(std::uint16_t port) {
    fd_guard s(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(port);
    return ::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Starts aria2 for the torrent, saving under (or seeding from) folder; a
// leecher ends once it has every byte. Gives back its listening port (0
// when it did not listen within 20 seconds) and its process id in pid.
inline std::uint16_t start_aria2(const std::string& torrent, const std::string& folder, bool seed, pid_t& pid) {
    const std::uint16_t port = unused_port();
    std::vector<std::string> args = {"aria2c", "--no-conf=true", "--quiet=true", "--interface=127.0.0.1",
                                     "--listen-port=" + std::to_string(port), "--enable-dht=false",
                                     "--enable-dht6=false", "--bt-enable-lpd=false",
                                     "--enable-peer-exchange=false", "--file-allocation=none", "--stop=90",
                                     "-d", folder};
    if (seed) {
        args.insert(args.end(), {"--seed-ratio=0.0", "--check-integrity=true", "--bt-seed-unverified=true"});
    } else {
        args.insert(args.end(), {"--seed-time=0"});
    }
    args.push_back(torrent);
    pid = qv_test::spawn_test_program(args);
    if (pid <= 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listening_at(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return listening_at(port) ? port : 0;
}

}  // namespace qv_test
