#pragma once
// aria2c (Debian's aria2) seeding a torrent on 127.0.0.1 for the length of a
// test: its own listening port, no DHT, no local discovery, no peer
// exchange, optionally with an upload limit so that a download stays
// unfinished for a while. It reports how many peers it is connected to
// through its RPC interface on another loopback port.
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/proxy_programs.h"

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qv_test {

class Aria2Seeder {
public:
    // folder holds the torrent's content as the torrent names it.
    Aria2Seeder(const std::string& torrent, const std::string& folder, const std::string& upload_limit = "") {
        rpc_port_ = unused_port();
        std::vector<std::string> args = {"aria2c", "--no-conf=true", "--quiet=true", "--interface=127.0.0.1",
                                         "--listen-port=" + std::to_string(program_.port()), "--enable-dht=false",
                                         "--enable-dht6=false", "--bt-enable-lpd=false",
                                         "--enable-peer-exchange=false", "--file-allocation=none",
                                         "--seed-ratio=0.0", "--check-integrity=true", "--bt-seed-unverified=true",
                                         "--enable-rpc=true", "--rpc-listen-port=" + std::to_string(rpc_port_),
                                         "--stop=600", "-d", folder};
        if (!upload_limit.empty()) args.push_back("--max-overall-upload-limit=" + upload_limit);
        args.push_back(torrent);
        running_ = program_.start(args);
    }

    bool running() const { return running_; }
    std::uint16_t port() const { return program_.port(); }

    // The peers aria2 is connected to for its one download, as its
    // aria2.tellActive answer gives them; -1 when it does not answer.
    int connected_peers() const {
        const std::string body =
            R"({"jsonrpc":"2.0","id":"q","method":"aria2.tellActive","params":[["numSeeders","connections"]]})";
        const std::string answer = post("/jsonrpc", body);
        const std::size_t at = answer.find("\"connections\":\"");
        if (at == std::string::npos) return -1;
        return std::stoi(answer.substr(at + 15));
    }

    static bool installed() { return ::system("command -v aria2c > /dev/null 2>&1") == 0; }

private:
    std::string post(const std::string& path, const std::string& body) const {
        fd_guard s(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = loopback(rpc_port_);
        if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
        const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                    "application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + body;
        if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
        std::string answer;
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(s.fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(got));
        return answer;
    }

    ProxyProgram program_{"127.0.0.1"};
    bool running_ = false;
    std::uint16_t rpc_port_ = 0;
};

}  // namespace qv_test
