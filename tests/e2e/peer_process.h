#pragma once
// The other BitTorrent programs of an end-to-end swarm, each a real process
// on 127.0.0.1 with its own listening port, ended (SIGTERM, then SIGKILL) when
// the object goes away: libtorrent through tests/e2e/lt_peer.py, aria2c, and
// Transmission's daemon (which refuses peers on 127.x, so it runs in a
// private network's namespace, tests/e2e/private_network.h).
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qv_e2e {

enum class encryption_enum { plain, either, required };

// One started program, ended with the object.
class PeerProcess {
public:
    PeerProcess() = default;
    virtual ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    bool running() const { return pid_ > 0; }
    // SIGTERM, and SIGKILL when it has not ended within five seconds.
    void stop();
    // SIGSTOP: it keeps its connections and sends nothing until resume()
    // (SIGCONT).
    void pause();
    void resume();
    // Waits up to timeout_ms for the program to end by itself; its exit
    // status, or -1.
    int wait_exit(int timeout_ms);

protected:
    void start(const std::vector<std::string>& argv, const std::string& log_file);

    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

struct libtorrent_options_t {
    encryption_enum encryption = encryption_enum::either;
    std::uint32_t upload_limit = 0;      // bytes per second, 0 none
    std::vector<std::string> peers;      // "ip:port" it connects to itself
    std::string listen_ip = "127.0.0.1";
    std::uint32_t request_queue = 0;     // requests it queues per peer ("reqq"), 0 libtorrent's 500
};

// libtorrent seeding from or downloading into `folder`; its counters come
// from the status file the script rewrites ten times a second.
class LibtorrentPeer : public PeerProcess {
public:
    LibtorrentPeer(const std::string& torrent, const std::string& folder, const std::string& work_folder,
                   const libtorrent_options_t& options = {});

    struct status_t {
        bool valid = false;
        bool seeding = false;
        double progress = 0;
        std::uint64_t uploaded = 0;    // payload bytes, all runs
        std::uint64_t downloaded = 0;
        int peers = 0;
        std::int64_t first_upload_ms = 0;  // steady clock when the first block left; 0 before
        int incoming = 0;              // connections accepted, handshake or not
        int encrypted_peers = 0;       // peers handshaken with, over encrypted connections
        int plain_peers = 0;           // and over plain ones
    };
    status_t status() const;
    // Whether the peer finished checking its data and seeds (or wants data).
    bool wait_ready(int timeout_ms, bool seeding) const;

private:
    std::string status_file_;
};

struct aria2_options_t {
    bool seed = true;              // seed from `folder`, else download into it
    bool require_crypto = false;   // --bt-require-crypto with arc4
    std::uint32_t upload_limit = 0;
};

// aria2c seeding (forever) or downloading (and ending when complete).
class Aria2Peer : public PeerProcess {
public:
    Aria2Peer(const std::string& torrent, const std::string& folder, const std::string& work_folder,
              const aria2_options_t& options = {});
};

// transmission-daemon with a configuration of its own, driven by
// transmission-remote; one torrent at a time. DHT, local discovery, peer
// exchange, uTP and port mapping are off, so it meets only the tracker's
// peers.
class TransmissionPeer : public PeerProcess {
public:
    // prefix: the argv prefix that runs a command where the daemon runs (a
    // network namespace); bind_ip: its peers' address.
    TransmissionPeer(const std::vector<std::string>& prefix, const std::string& bind_ip, const std::string& work_folder);

    // Whether the daemon answers its remote within the time.
    bool wait_ready(int timeout_ms) const;
    // Adds the torrent with its data in `folder` (checked first when there).
    bool add(const std::string& torrent, const std::string& folder) const;
    // The torrent's "Percent Done", -1 while not known.
    double percent_done() const;
    bool wait_done(int timeout_ms) const;
    // transmission-remote's details of the torrent and its peers, for a
    // failure's reader.
    std::string details() const;

private:
    std::string remote(const std::vector<std::string>& arguments, int* status = nullptr) const;

    std::vector<std::string> prefix_;
    std::uint16_t rpc_port_ = 0;
};

}  // namespace qv_e2e
