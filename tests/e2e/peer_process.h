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
    std::string peer_id;                 // its whole peer id (20 characters), empty: libtorrent's own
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
        int refused = 0;               // connections that ended before the other side's handshake
        int encrypted_peers = 0;       // peers handshaken with, over encrypted connections
        int plain_peers = 0;           // and over plain ones
    };
    status_t status() const;
    // Whether the peer finished checking its data and seeds (or wants data).
    bool wait_ready(int timeout_ms, bool seeding) const;

private:
    std::string status_file_;
};

// Connections that flood a client with peer-exchange messages, through
// tests/e2e/pex_flood.py: each lists `addresses` addresses on the client's
// own port, `rate` bytes a second, and opens again (under a new peer id)
// whenever the client closes it.
class PexFloodPeers : public PeerProcess {
public:
    PexFloodPeers(std::uint16_t client_port, const std::string& info_hash_hex, int connections, int addresses,
                  std::uint32_t rate, const std::string& work_folder);

    struct status_t {
        std::uint64_t messages = 0;          // sent
        std::uint64_t connections = 0;       // opened
        std::uint64_t closed_by_client = 0;
    };
    status_t status() const;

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

// tests/e2e/junk_peer.py: claims every piece and answers requests with
// junk; dials `target` ("ip:port") from bind_ip again and again, hanging up
// after pieces_per_connection whole pieces (0: never, answering every
// request at `rate` bytes a second, 0 at once), and listens on
// bind_ip:port().
// prefix: the argv prefix that runs it where bind_ip is (a network
// namespace).
class JunkPeer : public PeerProcess {
public:
    // listen_port 0: one the system has free.
    // peer_id: the one it shows (20 characters), empty: one of its own.
    JunkPeer(const std::vector<std::string>& prefix, const std::string& torrent, const std::string& bind_ip,
             const std::string& target, const std::string& work_folder, int pieces_per_connection,
             std::uint16_t listen_port = 0, std::uint32_t rate = 0, const std::string& peer_id = {});

    struct status_t {
        int accepted = 0;    // our dials the program answered with its handshake
        int refused = 0;     // our dials it closed without one
        int dialled_in = 0;  // connections the program opened to us
        int junk_pieces = 0;
        int junk_blocks = 0;
    };
    status_t status() const;

private:
    std::string status_file_;
};

// tests/e2e/scripted_tracker.py: an HTTP tracker on 127.0.0.1 that answers
// every announce with the peers of `peers_file` (compact form, read at each
// announce; none while it is absent), each answer held back `hold_ms`;
// leechers_only: none to a seeder's announces.
class ScriptedTracker : public PeerProcess {
public:
    ScriptedTracker(const std::string& peers_file, int hold_ms, bool leechers_only, const std::string& work_folder,
                    const std::string& label);
    // Its announce URL once it listens, empty when it did not within the time.
    std::string url(int timeout_ms = 30000);
    int announces() const;

private:
    std::string port_file_;
    std::string status_file_;
};

// transmission-daemon with a configuration of its own, driven by
// transmission-remote; one torrent at a time. DHT, local discovery, peer
// exchange, uTP and port mapping are off, so it meets only the tracker's
// peers.
// Its encryption: plain preferred, encrypted preferred, encrypted only.
enum class transmission_encryption_enum { tolerated, preferred, required };

class TransmissionPeer : public PeerProcess {
public:
    // prefix: the argv prefix that runs a command where the daemon runs (a
    // network namespace); bind_ip: its peers' address.
    TransmissionPeer(const std::vector<std::string>& prefix, const std::string& bind_ip, const std::string& work_folder,
                     transmission_encryption_enum encryption = transmission_encryption_enum::preferred);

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
