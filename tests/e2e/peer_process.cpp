/*
 * Runs other BitTorrent clients and scripted helpers as child processes for the end-to-end tests,
 * one process for each object. A constructor builds a command line with its own ports and file
 * names, then hands it to start(), which spawns it and sends its output to a log in the work
 * folder. The Python helpers report back through a small JSON status file, which the status
 * methods read afresh on each call. Transmission is instead asked through its command-line remote,
 * so the daemon must answer before a torrent is added. The wait methods poll these sources until a
 * deadline.
 */
#include "tests/e2e/peer_process.h"

#include "platform/process_spawn.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/app/process_helpers.h"
#include "tests/support/shell.h"
#include "tests/support/test_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

// POSIX leaves this declaration to the program; start() passes it on so that the child inherits
// the test's environment.
extern char** environ;

namespace qv_e2e {
namespace {

const char* encryption_name(encryption_enum e) {
    switch (e) {
    case encryption_enum::plain: return "plain";
    case encryption_enum::required: return "required";
    default: return "either";
    }
}

// A number field of the status file's one-line JSON record.
double json_number(const std::string& json, const std::string& key) {
    // Gives 0 when the key is absent, so an empty or missing file reads the same as a count of
    // zero. The pattern wants exactly one space after the colon: "peers": 3 gives 3.0, while
    // "peers":3 gives 0. The key goes into the expression unescaped, so it must hold no regex
    // characters.
    std::smatch m;
    if (!std::regex_search(json, m, std::regex("\"" + key + "\": ([-0-9.e+]+)"))) return 0;
    return std::stod(m[1].str());
}

}  // namespace

// Returns nothing on failure: pid_ is set only when the spawn succeeds and otherwise keeps its
// earlier value. The argument strings are borrowed, not copied, which is enough because argv
// outlives the spawn call.
void PeerProcess::start(const std::vector<std::string>& argv, const std::string& log_file) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The spawn call finds the end of the argument list by this null pointer.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Appending puts each write at the end of the file, which matters for Aria2Peer, whose own
    // --log option names this same file.
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in the order they were added, so this must follow the open: descriptor 2
    // then copies the log, not the test's own standard output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // A name without a slash, such as aria2c, is looked up in PATH.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

void PeerProcess::pause() {
    // The guard matters because kill() with 0 signals the test's own process group and with -1
    // every process it may signal. A stopped process keeps its sockets open, so its peers see
    // silence rather than a disconnect.
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void PeerProcess::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// Forgetting the pid keeps a later pause(), resume() or wait_exit() from acting on a number the
// system may have given to another process.
void PeerProcess::stop() {
    qv_test::stop_test_program(pid_);
    pid_ = -1;
}

// Returns -1 both when there is no process and when the wait does not end in an exit. In the
// second case pid_ is kept, so stop() can still end the process; after an exit it is forgotten.
int PeerProcess::wait_exit(int timeout_ms) {
    if (pid_ <= 0) return -1;
    int code = -1;
    if (platform::wait_process(pid_, static_cast<std::uint32_t>(timeout_ms), code) !=
        platform::wait_result_enum::exited)
        return -1;
    pid_ = -1;
    return code;
}

LibtorrentPeer::LibtorrentPeer(const std::string& torrent, const std::string& folder, const std::string& work_folder,
                               const libtorrent_options_t& options) {
    // The port is picked first because it also names the status file and the log, which keeps
    // several peers in one work folder apart.
    port_ = qv_test::unused_port();
    status_file_ = work_folder + "/libtorrent-" + std::to_string(port_) + ".json";
    std::vector<std::string> argv = {"/usr/bin/python3", QV_E2E_LT_PEER, "--torrent", torrent, "--save", folder,
                                     "--port", std::to_string(port_), "--status", status_file_, "--encryption",
                                     encryption_name(options.encryption), "--upload-limit",
                                     std::to_string(options.upload_limit), "--listen-ip", options.listen_ip,
                                     "--request-queue", std::to_string(options.request_queue)};
    for (const std::string& p : options.peers) argv.insert(argv.end(), {"--peer", p});
    if (!options.peer_id.empty()) argv.push_back("--peer-id=" + options.peer_id);  // one word, as it may start with "-"
    start(argv, work_folder + "/libtorrent-" + std::to_string(port_) + ".log");
}

LibtorrentPeer::status_t LibtorrentPeer::status() const {
    status_t s;
    const std::string json = qv_test::read_bytes(status_file_);
    // Without a closing brace the record is absent or only partly written, so the defaults are
    // returned and valid is not set here.
    if (json.find('}') == std::string::npos) return s;
    s.valid = true;
    s.seeding = json.find("\"seeding\": true") != std::string::npos;
    s.progress = json_number(json, "progress");
    // The number passes through a double, which holds whole byte counts exactly up to 2^53.
    s.uploaded = static_cast<std::uint64_t>(json_number(json, "uploaded"));
    s.downloaded = static_cast<std::uint64_t>(json_number(json, "downloaded"));
    s.peers = static_cast<int>(json_number(json, "peers"));
    s.first_upload_ms = static_cast<std::int64_t>(json_number(json, "first_upload_ms"));
    s.incoming = static_cast<int>(json_number(json, "incoming"));
    s.refused = static_cast<int>(json_number(json, "refused"));
    s.encrypted_peers = static_cast<int>(json_number(json, "encrypted_peers"));
    s.plain_peers = static_cast<int>(json_number(json, "plain_peers"));
    return s;
}

// Waits for the seeding flag to equal the argument, so false waits for a peer that reports it is
// not seeding. Checking valid first keeps a record not yet written from passing as that answer. A
// timeout of 0 returns false without reading the file.
bool LibtorrentPeer::wait_ready(int timeout_ms, bool seeding) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const status_t s = status();
        if (s.valid && s.seeding == seeding) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

PexFloodPeers::PexFloodPeers(std::uint16_t client_port, const std::string& info_hash_hex, int connections,
                             int addresses, std::uint32_t rate, const std::string& work_folder) {
    // Here port_ is the port of the client under test, not one of the helper's own. It names the
    // files too, so two floods of the same client need different work folders.
    port_ = client_port;
    status_file_ = work_folder + "/pex-flood-" + std::to_string(client_port) + ".json";
    start({"/usr/bin/python3", QV_E2E_PEX_FLOOD, "--port", std::to_string(client_port), "--info-hash", info_hash_hex,
           "--peers", std::to_string(connections), "--addresses", std::to_string(addresses), "--rate",
           std::to_string(rate), "--status", status_file_},
          work_folder + "/pex-flood-" + std::to_string(client_port) + ".log");
}

// There is no validity flag: counts missing from the file read as 0, also before the helper has
// written anything.
PexFloodPeers::status_t PexFloodPeers::status() const {
    status_t s;
    const std::string json = qv_test::read_bytes(status_file_);
    s.messages = static_cast<std::uint64_t>(json_number(json, "messages"));
    s.connections = static_cast<std::uint64_t>(json_number(json, "connections"));
    s.closed_by_client = static_cast<std::uint64_t>(json_number(json, "closed_by_client"));
    return s;
}

JunkPeer::JunkPeer(const std::vector<std::string>& prefix, const std::string& torrent, const std::string& bind_ip,
                   const std::string& target, const std::string& work_folder, int pieces_per_connection,
                   std::uint16_t listen_port, std::uint32_t rate, const std::string& peer_id) {
    // A listen_port of 0 asks for a free port to be picked; either way the port names the status
    // file and log.
    port_ = listen_port != 0 ? listen_port : qv_test::unused_port();
    status_file_ = work_folder + "/junk-" + std::to_string(port_) + ".json";
    // The prefix comes before the interpreter, so the whole helper runs under that command, for
    // instance inside a network namespace. An empty prefix runs it directly.
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {"/usr/bin/python3", QV_E2E_JUNK_PEER, "--torrent", torrent, "--target", target, "--bind",
                             bind_ip, "--listen-port", std::to_string(port_), "--pieces-per-connection",
                             std::to_string(pieces_per_connection), "--rate", std::to_string(rate), "--status",
                             status_file_});
    if (!peer_id.empty()) argv.push_back("--peer-id=" + peer_id);  // one word, as it may start with "-"
    start(argv, work_folder + "/junk-" + std::to_string(port_) + ".log");
}

JunkPeer::status_t JunkPeer::status() const {
    status_t s;
    const std::string json = qv_test::read_bytes(status_file_);
    // An incomplete record gives the default counts, with nothing to tell it from a helper that
    // has done nothing yet, so callers poll until a count moves.
    if (json.find('}') == std::string::npos) return s;
    s.accepted = static_cast<int>(json_number(json, "accepted"));
    s.refused = static_cast<int>(json_number(json, "refused"));
    s.dialled_in = static_cast<int>(json_number(json, "dialled_in"));
    s.junk_pieces = static_cast<int>(json_number(json, "junk_pieces"));
    s.junk_blocks = static_cast<int>(json_number(json, "junk_blocks"));
    return s;
}

ScriptedTracker::ScriptedTracker(const std::string& peers_file, int hold_ms, bool leechers_only,
                                 const std::string& work_folder, const std::string& label) {
    // The script reports its port through this file instead of being given one, so the label, not
    // a port, must keep the files of several trackers apart.
    port_file_ = work_folder + "/tracker-" + label + ".port";
    status_file_ = work_folder + "/tracker-" + label + ".json";
    std::vector<std::string> argv = {"/usr/bin/python3", QV_E2E_SCRIPTED_TRACKER, "--peers-file", peers_file,
                                     "--hold-ms", std::to_string(hold_ms), "--port-file", port_file_,
                                     "--status", status_file_};
    if (leechers_only) argv.push_back("--leechers-only");
    start(argv, work_folder + "/tracker-" + label + ".log");
}

// The first successful read stores the port, and later calls return at once without touching the
// file. If the port does not appear in time the result is an empty string, and a later call tries
// again.
std::string ScriptedTracker::url(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
        const std::string text = qv_test::read_bytes(port_file_);
        if (!text.empty()) port_ = static_cast<std::uint16_t>(std::stoul(text));
        else std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return port_ == 0 ? std::string() : "http://127.0.0.1:" + std::to_string(port_) + "/announce";
}

int ScriptedTracker::announces() const {
    return static_cast<int>(json_number(qv_test::read_bytes(status_file_), "announces"));
}

Aria2Peer::Aria2Peer(const std::string& torrent, const std::string& folder, const std::string& work_folder,
                     const aria2_options_t& options) {
    port_ = qv_test::unused_port();
    // No configuration file is read, and DHT, local discovery and peer exchange are off, so the
    // machine's settings and chance peers do not change a test. The tracker is asked again every 5
    // seconds, so peers that join late are found soon.
    std::vector<std::string> argv = {"aria2c", "--no-conf=true", "--console-log-level=warn", "--summary-interval=0",
                                     "--interface=127.0.0.1", "--listen-port=" + std::to_string(port_),
                                     "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                                     "--enable-peer-exchange=false", "--file-allocation=none",
                                     "--max-overall-upload-limit=" + std::to_string(options.upload_limit),
                                     "--bt-tracker-interval=5", "-d", folder,
                                     // Why connections ended, for a failure's reader.
                                     "--log-level=debug", "--log=" + work_folder + "/aria2-" + std::to_string(port_) + ".log"};
    // The first option refuses plain handshakes; the second also demands that the payload be
    // encrypted, not just the header.
    if (options.require_crypto) argv.insert(argv.end(), {"--bt-require-crypto=true", "--bt-min-crypto-level=arc4"});
    // A seed ratio of 0.0 means no limit, so a seeder runs until it is stopped. A seed time of 0
    // makes a downloader exit once it is complete, which wait_exit() can wait for.
    if (options.seed)
        argv.insert(argv.end(), {"--seed-ratio=0.0", "--check-integrity=true", "--bt-seed-unverified=true"});
    else
        argv.insert(argv.end(), {"--seed-time=0"});
    argv.push_back(torrent);
    start(argv, work_folder + "/aria2-" + std::to_string(port_) + ".log");
}

TransmissionPeer::TransmissionPeer(const std::vector<std::string>& prefix, const std::string& bind_ip,
                                   const std::string& work_folder, transmission_encryption_enum encryption)
    : prefix_(prefix) {
    // Its namespace holds nothing else; each daemon of a test takes the next
    // ports, so one ending leaves nothing in the way of the next.
    static std::atomic<int> made{0};
    // The count runs across the whole test process and never goes back: the first daemon gets 9091
    // and 51413, the third 9093 and 51415.
    const int n = made++;
    rpc_port_ = static_cast<std::uint16_t>(9091 + n);
    port_ = static_cast<std::uint16_t>(51413 + n);
    const std::string config = work_folder + "/transmission-" + std::to_string(port_);
    std::filesystem::create_directories(config);
    // Written before the start because the daemon reads its settings as it comes up. Partial files
    // keep their final names, and neither the ratio nor idling ends the seeding.
    qv_test::write_bytes(config + "/settings.json",
                         "{\"pex-enabled\": false, \"rename-partial-files\": false, \"ratio-limit-enabled\": false,"
                         " \"idle-seeding-limit-enabled\": false, \"peer-port-random-on-start\": false,"
                         " \"message-level\": 2}\n");
    std::vector<std::string> argv = prefix_;
    // Without --foreground the daemon would fork away and pid_ would name a parent that has
    // already exited.
    argv.insert(argv.end(), {"transmission-daemon", "--foreground", "--config-dir", config, "--port",
                             std::to_string(rpc_port_), "--no-auth", "--rpc-bind-address", "127.0.0.1", "--no-dht",
                             "--no-lpd", "--no-utp", "--no-portmap", "--peerport", std::to_string(port_),
                             "--bind-address-ipv4", bind_ip,
                             encryption == transmission_encryption_enum::tolerated ? "--encryption-tolerated"
                             : encryption == transmission_encryption_enum::required ? "--encryption-required"
                                                                                     : "--encryption-preferred",
                             "--no-incomplete-dir", "--download-dir", config});
    start(argv, config + ".log");
}

std::string TransmissionPeer::remote(const std::vector<std::string>& arguments, int* status) const {
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {"transmission-remote", "127.0.0.1:" + std::to_string(rpc_port_)});
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const qv_test::run_result_t result = qv_test::run_program(argv, 10000);
    if (status) *status = result.status;
    return result.output;
}

// A listing that exits with 0 shows that the daemon answers RPC. The deadline is checked only
// between calls, so the wait can overrun by the length of one call.
bool TransmissionPeer::wait_ready(int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = -1;
        remote({"--list"}, &status);
        if (status == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Success means only that the remote command exited with 0; the download itself is followed with
// wait_done().
bool TransmissionPeer::add(const std::string& torrent, const std::string& folder) const {
    int status = -1;
    remote({"--add", torrent, "--download-dir", folder}, &status);
    return status == 0;
}

double TransmissionPeer::percent_done() const {
    std::smatch m;
    const std::string info = remote({"--torrent", "all", "--info"});
    // Only the first match counts, so with several torrents this is the first one listed. No
    // match, as with no torrent or no answer, gives -1, which stays below 100 and keeps
    // wait_done() polling.
    if (!std::regex_search(info, m, std::regex("Percent Done: ([0-9.]+)%"))) return -1;
    return std::stod(m[1].str());
}

bool TransmissionPeer::wait_done(int timeout_ms) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (percent_done() >= 100.0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

std::string TransmissionPeer::details() const {
    return remote({"--torrent", "all", "--info"}) + remote({"--torrent", "all", "--info-peers"});
}

}  // namespace qv_e2e
