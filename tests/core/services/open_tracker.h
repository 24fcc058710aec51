#pragma once
// Debian's opentracker on 127.0.0.1 for the tracker tests, on a port of its
// own, serving the one torrent of its whitelist over HTTP and UDP; tests
// skip with a message when it is not installed. It may also listen on an
// address of a private network, which its URLs then name.
#include "core/common/byte_values.h"
#include "platform/process_spawn.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/udp_stack.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_program.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv_test {

inline constexpr const char* opentracker_path = "/usr/bin/opentracker";
inline constexpr const char* tracker_ip = "127.0.0.1";

// True once the tracker answers an announce of the test's torrent with a
// peer interval: it listens and has loaded its whitelist (which it may do
// after it starts listening). The probe says "stopped", so it never shows
// up as a peer.
inline bool answers_announces(std::uint16_t port, const std::string& hash_hex) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    fd_guard guard(fd);
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, tracker_ip, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    std::string hash;
    for (std::size_t i = 0; i + 1 < hash_hex.size(); i += 2) hash += "%" + hash_hex.substr(i, 2);
    const std::string request = "GET /announce?info_hash=" + hash +
                                "&peer_id=probeprobeprobeprobe&port=1&event=stopped HTTP/1.0\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string reply;
    char buffer[1024];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    return reply.find("8:interval") != std::string::npos;
}

// True once the tracker answers a UDP announce of the test's torrent with
// its counts (at least 20 bytes): it serves UDP and knows the torrent. The
// probe says "stopped", so it never shows up as a peer.
inline bool answers_udp_announces(std::uint16_t port, const std::string& hash_hex) {
    TestUdpSocket probe;
    const std::string connect = Core_Common::be64_string(0x41727101980ull) + Core_Common::be32_string(0) +
                                Core_Common::be32_string(0x1234);
    if (!probe.send_to(port, connect)) return false;
    const std::optional<std::string> connected = probe.receive(200);
    if (!connected || connected->size() < 16 || connected->substr(0, 8) != connect.substr(8, 8)) return false;
    std::string announce = connected->substr(8, 8) + Core_Common::be32_string(1) + Core_Common::be32_string(0x5678);
    announce += Core_Common::hex_decode(hash_hex) + "probeprobeprobeprobe";
    announce += std::string(24, '\0') + Core_Common::be32_string(3) + std::string(12, '\0');
    announce += Core_Common::be16_string(1) + std::string(2, '\0');
    if (!probe.send_to(port, announce)) return false;
    const std::optional<std::string> reply = probe.receive(200);
    return reply && reply->size() >= 20 && reply->substr(0, 8) == announce.substr(8, 8);
}

// opentracker with a whitelist that holds the test's info hash (Debian
// builds it to serve whitelisted torrents only), ended by its process id.
class OpenTracker {
public:
    explicit OpenTracker(const std::string& hash_hex, const std::string& public_ip = {})
        : port_(unused_port()), url_ip_(public_ip.empty() ? tracker_ip : public_ip) {
        ::chmod(dir_.path().c_str(), 0755);  // it drops to an unprivileged user
        std::ofstream(dir_.file("whitelist.txt")) << hash_hex << "\n";
        std::ofstream(dir_.file("opentracker.conf")) << "access.whitelist /whitelist.txt\n";
        ::chmod(dir_.file("whitelist.txt").c_str(), 0644);
        ::chmod(dir_.file("opentracker.conf").c_str(), 0644);
        const std::string port = std::to_string(port_);
        std::vector<std::string> argv = {opentracker_path, "-f", dir_.file("opentracker.conf"), "-i", tracker_ip,
                                         "-p", port, "-P", port, "-d", dir_.path()};
        // Each -i applies to the ports named after it.
        if (!public_ip.empty()) argv.insert(argv.end(), {"-i", public_ip, "-p", port, "-P", port});
        pid_ = qv_test::spawn_test_program(argv, dir_.path());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
            ready_ = answers_announces(port_, hash_hex) && answers_udp_announces(port_, hash_hex);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~OpenTracker() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int code = 0;
        platform::wait_process(pid_, 5000, code);
    }
    OpenTracker(const OpenTracker&) = delete;
    OpenTracker& operator=(const OpenTracker&) = delete;

    bool ready() const { return ready_; }
    std::string url() const { return "http://" + url_ip_ + ":" + std::to_string(port_) + "/announce"; }
    // The same tracker over UDP, on the same port number.
    std::string udp_url() const { return "udp://" + url_ip_ + ":" + std::to_string(port_) + "/announce"; }

private:
    TempDir dir_;
    std::uint16_t port_;
    std::string url_ip_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace qv_test
