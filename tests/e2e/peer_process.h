#pragma once
// The other BitTorrent programs of an end-to-end swarm, each a real process
// on 127.0.0.1 with its own listening port, ended (SIGTERM, then SIGKILL) when
// the object goes away: libtorrent through tests/e2e/lt_peer.py and aria2c.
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

}  // namespace qv_e2e
