// Web seeds in the running program: the core runs with all its modules as
// the application starts them, the task controller makes and starts the one
// task from a torrent made by mktorrent with a web seed, and lighttpd,
// started by the test on a free port of 127.0.0.1, serves the files. The
// download completes byte-exact from the web seed alone, and with peers
// beside it.
#include "app/core_holder.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_manage.h"
#include "app/ctrl_task_setting.h"
#include "app/settings_folders.h"
#include "app/torrent_info_hash.h"
#include "core/bittorrent/peer/bittorrent_peer_pool.h"
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/sources/p2sp_http_client.h"
#include "core/bittorrent/task/bittorrent_task_impl.h"
#include "core/bittorrent/sources/p2sp_udp_client.h"
#include "core/common/core_globals.h"
#include "core/bittorrent/sources/p2sp_udp_client_manage.h"
#include "core/bittorrent/base/peer_addr.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/task/task_peer_pool.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/task/task_peer_pool_handler.h"
#include "core/bittorrent/task/task_web_seed_handler.h"
#include "core/common/compression.h"
#include "core/common/digest.h"
#include "core/common/ip_address.h"
#include "core/common/password_cipher.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/path.h"
#include "core/common/xml_node.h"
#include "core/common/string_utils.h"
#include "core/network/interface_soap_server_handler.h"
#include "core/network/interface_socket.h"
#include "core/network/wire_group_pool.h"
#include "core/services/p2sp_envelope.h"
#include "core/services/p2sp_file_id.h"
#include "core/services/p2sp_service_table.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "platform/process_spawn.h"
#include "tests/core/network/loopback_sockets.h"
#include "tests/core/network/proxy_programs.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/core/network/udp_stack.h"
#include "tests/support/event_pump.h"
#include "tests/support/lighttpd_server.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_program.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qv_test;
using Core_BitTorrent::BitTorrentTask;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 engine(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(engine());
    return out;
}

// The pieces of the torrents made here (mktorrent -l 15).
constexpr std::uint64_t torrent_piece_bytes = 32768;

// name (relative to the content folder) -> bytes.
using content_t = std::map<std::string, std::string>;

// aria2c seeding the torrent's data from `folder` on 127.0.0.4 (no DHT,
// no local discovery, no peer exchange), ended by its process id.
class Aria2Seed {
public:
    Aria2Seed(const std::string& torrent, const std::string& folder) : port_(unused_port_at(address)) {
        pid_ = qv_test::spawn_test_program({"aria2c", "--no-conf=true", "--quiet=true", "--interface=" + std::string(address),
                                        "--listen-port=" + std::to_string(port_), "--enable-dht=false",
                                        "--enable-dht6=false", "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                                        "--seed-ratio=0.0", "--check-integrity=true", "--bt-seed-unverified=true",
                                        "--stop=120", "-d", folder, torrent});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && !listening() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Aria2Seed() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int code = 0;
        platform::wait_process(pid_, 5000, code);
    }
    Aria2Seed(const Aria2Seed&) = delete;
    Aria2Seed& operator=(const Aria2Seed&) = delete;

    static constexpr const char* address = "127.0.0.4";
    std::uint16_t port() const { return port_; }
    bool listening() const { return accepts_connections(address, port_); }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// A stand-in for the maker's mirror and HTTP share services on the
// program's own RPC server (it serves the listening port): each request is
// opened with the services' envelope and answered with the scripted reply
// of its service, sealed the same way.
class StandInServices : public Core_SOAPServer::InterfaceSOAPServerHandler {
public:
    StandInServices() { Core_SOAPServer::soap_server_add_handler(this); }
    ~StandInServices() override { Core_SOAPServer::soap_server_remove_handler(this); }

    bool on_request(const Core_SOAPServer::soap_server_request_t& request, Core_Common::vector_buffer& out) override {
        for (const auto& [path, reply] : replies) {
            Core_Common::xml_node_t document;
            Core_Common::service_error_t head;
            Core_Common::xml_node_t* asked =
                Core_P2SPClient::p2sp_open_reply(request.body, Core_P2SPClient::p2sp_services_key, path, document, head);
            if (!asked) continue;
            asked_for.push_back(path);
            asked_ids.push_back(ids_below(*asked));
            out.assign(reply.begin(), reply.end());
            EXPECT_TRUE(Core_Common::gzip_buffer(out));
            EXPECT_TRUE(Core_Common::encrypt_buffer_with_password(Core_P2SPClient::p2sp_services_key, out));
            return true;
        }
        return false;
    }

    // The files and torrents named below the node ("file" texts and
    // "file_hash" and "torrent_hash" attributes), in document order, each
    // followed by a blank.
    static std::string ids_below(const Core_Common::xml_node_t& node) {
        std::string ids;
        for (const Core_Common::xml_node_t* child : node.children) {
            std::string id;
            if (child->get_attribute_ansi(L"file_hash", id) || child->get_attribute_ansi(L"torrent_hash", id)) {
                ids += id + " ";
            } else if (child->name == L"file") {
                ids += Core_Common::wide_to_utf8(child->text()) + " ";
            }
            ids += ids_below(*child);
        }
        return ids;
    }

    // The request path ("Service/Operation") -> the reply's XML text.
    std::map<std::wstring, std::string> replies;
    std::vector<std::wstring> asked_for;
    std::vector<std::string> asked_ids;
};

// A client of the family serving one file over the private UDP protocol on
// 127.0.0.1, on a thread of its own: it answers the ranges of every request
// with the file's bytes, last range first and each twice, and before its
// first answer sends two replies of wrong bytes nobody asked for: one far
// from the request and one running past its end.
class ScriptedUdpPeer {
public:
    ScriptedUdpPeer(const std::string& bytes, const std::uint8_t sha1[20]) : bytes_(bytes) {
        std::memcpy(hash_, sha1, 20);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedUdpPeer() {
        stopping_ = true;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.port; }
    std::atomic<int> requests{0};
    std::atomic<int> refusals_sent{0};  // times the two unasked replies went out

private:
    void run() {
        bool unasked_sent = false;
        while (!stopping_) {
            std::uint16_t from = 0;
            const std::optional<std::string> got = socket_.receive(100, &from);
            if (!got || got->size() < Core_BitTorrent::P2spUDPClientManage::minimum_size) continue;
            std::vector<std::uint8_t> d(got->begin(), got->end());
            Core_BitTorrent::P2spUDPClientManage::scramble(d.data(), d.size());
            const std::size_t n = d[38];
            const std::uint8_t* tail = d.data() + 39 + 8 * n;
            if ((tail[0] << 8 | tail[1]) != Core_BitTorrent::P2spUDPClientManage::command_request) continue;
            ++requests;
            std::vector<std::pair<std::uint64_t, std::uint16_t>> ranges;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t* r = d.data() + 39 + 8 * i;
                std::uint64_t offset = 0;
                for (int k = 0; k < 6; ++k) offset = offset << 8 | r[k];
                ranges.emplace_back(offset, static_cast<std::uint16_t>(r[6] << 8 | r[7]));
            }
            if (ranges.empty()) continue;
            if (!unasked_sent) {
                unasked_sent = true;
                const std::string wrong(1000, 'Z');
                const auto* z = reinterpret_cast<const std::uint8_t*>(wrong.data());
                const std::uint64_t first = ranges.front().first;
                const std::uint64_t end = ranges.back().first + ranges.back().second;
                reply(from, first >= 70000 ? 0 : first + 70000, z, 1000);
                reply(from, end - 500, z, 1000);
                ++refusals_sent;
            }
            for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
                const auto [offset, length] = *it;
                if (offset + length > bytes_.size()) continue;
                for (int twice = 0; twice < 2; ++twice) {
                    reply(from, offset, reinterpret_cast<const std::uint8_t*>(bytes_.data() + offset), length);
                }
            }
        }
    }
    void reply(std::uint16_t to, std::uint64_t offset, const std::uint8_t* data, std::uint16_t length) {
        const std::vector<std::uint8_t> datagram =
            Core_BitTorrent::P2spUDPClientManage::build_datagram(hash_, bytes_.size(), 200, {}, offset, data, length);
        socket_.send_to(to, std::string(datagram.begin(), datagram.end()));
    }

    std::string bytes_;
    std::uint8_t hash_[20];
    qv_test::TestUdpSocket socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class WebSeedDownloadTest : public ::testing::Test {
protected:
    // The host's text of the debug lines, so that tests can read them.
    void SetUp() override {
        Core_BitTorrent::set_event_text_function(
            [](int code) { return code <= Core_BitTorrent::event_debug_error ? L"${CONTENT}" : L""; });
    }
    void TearDown() override {
        Core_BitTorrent::set_event_text_function({});
        close_core();
        std::error_code ec;
        fs::remove_all(Core_Common::path_to_system(downloads_folder()), ec);
    }

    // Writes the files below <www>/<folder>.
    void publish(const std::string& folder, const content_t& files) {
        for (const auto& [name, bytes] : files) {
            const fs::path path = fs::path(www_.path()) / folder / fs::u8path(name);
            fs::create_directories(path.parent_path());
            write_bytes(path, bytes);
        }
    }

    // mktorrent over <www>/<path> with 32 KiB pieces and the web seeds.
    std::string made_torrent() const { return work_.file("made.torrent"); }
    std::string make_torrent(const std::string& path, const std::vector<std::string>& seeds) {
        const std::string out = made_torrent();
        fs::remove(out);
        std::string command = "mktorrent -l 15 -o " + shell_quote(out);
        for (const std::string& seed : seeds) command += " -w " + shell_quote(seed);
        const command_result_t made = run_command(command + " " + shell_quote(www_.path() + "/" + path) + " 2>&1");
        EXPECT_EQ(made.status, 0) << made.output;
        return read_bytes(out);
    }

    // The core with every module, the controller configured as the program
    // does, and the task made from the torrent (resumed when its detail file
    // exists) and started, saving into <save>.
    BitTorrentTask* open_task(const std::string& torrent) {
        CtrlSettings::create();
        CtrlTaskSetting::create()->set_info_hash(torrent_info_hash_text(torrent));
        CoreHolder::create()->create_manager(false);
        controller_ = CtrlTaskManage::create();
        controller_->configure_core();
        if (!pump_until([&] { return controller_->listeners_pending() == 0; }, 10000)) return nullptr;
        // Before the start: the share service's answer may be taken while
        // the start's own messages drain.
        Core_BitTorrent::global_context()->bt.p2sp_source_kinds = p2sp_source_kinds_;
        if (!controller_->create_task(torrent, save_folder())) return nullptr;
        if (!controller_->start_task(save_folder())) return nullptr;
        // The task runs once its start's look at the disk is back from the
        // storage thread.
        if (!pump_until([&] { return task() && task()->state() == Core_BitTorrent::task_state_run; }, 10000))
            return nullptr;
        return task();
    }
    BitTorrentTask* task() const {
        if (!controller_ || !controller_->wrapper()) return nullptr;
        return dynamic_cast<BitTorrentTask*>(controller_->wrapper()->engine());
    }
    void close_core() {
        if (!controller_) return;
        controller_->shutdown();
        CtrlTaskManage::destroy();
        CoreHolder::destroy();
        CtrlTaskSetting::destroy();
        CtrlSettings::destroy();
        Core_Socket::set_configured_listen_port(0);
        controller_ = nullptr;
    }
    std::wstring save_folder() const { return Core_Common::utf8_to_wide(save_.path()); }

    // Every file of the running task holds its bytes where the task keeps
    // it (with the unfinished suffix until the task finishes it).
    bool complete_on_disk(const content_t& files) const {
        BitTorrentTask* t = task();
        if (!t || !t->piece_manage().is_complete()) return false;
        const Core_BitTorrent::Storage& layout = t->piece_manage().storage();
        if (layout.file_count() != files.size()) return false;
        for (std::size_t i = 0; i < layout.file_count(); ++i) {
            const Core_BitTorrent::CFileEntry& file = layout.file(i);
            const auto found = files.find(Core_Common::wide_to_utf8(file.relative_path()));
            if (found == files.end()) return false;
            // Unbuffered writes leave the file's end rounded up until it
            // is finished and cut to its size.
            const std::string held = read_bytes(Core_Common::wide_to_utf8(file.disk_path()));
            if (held.substr(0, found->second.size()) != found->second) return false;
        }
        return true;
    }
    // The event loop drains its queue before it leaves, so the check must
    // stay cheap once it held: the files are read once.
    bool pump_until_complete(const content_t& files, int timeout_ms = 30000) const {
        bool held = false;
        return pump_until([&] { return held || (held = complete_on_disk(files)); }, timeout_ms);
    }
    // After the task stopped: every file at its final name with its bytes.
    bool saved(const std::string& top, const content_t& files) const {
        for (const auto& [name, bytes] : files) {
            const fs::path path = fs::path(save_.path()) / fs::u8path(top) / fs::u8path(name);
            if (read_bytes(path) != bytes) return false;
        }
        return true;
    }

    // The share service's answer for a one-file torrent: the file's digest
    // and one user of the family at 127.0.0.1:port of the version 1.minor.
    static std::string share_reply(const Core_Common::sha1_hash_t& digest, std::size_t size, std::uint16_t port,
                                   int minor) {
        return "<?xml version=\"1.0\"?><Quillmar><HTTPShares><Response result=\"OK\">"
               "<ComplexQuery update_interval=\"3600\"><Shares><Share torrent_file_index=\"0\" file_hash=\"" +
               digest.to_hex() + "\" file_size=\"" + std::to_string(size) + "\" ed2k=\"" + std::string(32, 'e') +
               "\"><URLs><url ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" version_major=\"1\" version_minor=\"" +
               std::to_string(minor) + "\" type=\"http\"/></URLs></Share></Shares></ComplexQuery></Response>"
               "</HTTPShares></Quillmar>";
    }
    // open_task with the maker's services at the program's own listening
    // port, where the stand-in answers on the program's RPC server.
    BitTorrentTask* open_task_with_services(const std::string& torrent) {
        const std::uint16_t port = unused_port();
        Core_Socket::set_configured_listen_port(port);
        ::setenv("QUILLMAR_SERVICE_HOST", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
        BitTorrentTask* t = open_task(torrent);
        ::setenv("QUILLMAR_SERVICE_HOST", "127.0.0.1", 1);
        return t;
    }

    // The share service's stand-in names one user of the family that serves
    // `served` over UDP for the one-file torrent of `bytes`.
    struct udp_share_t {
        std::unique_ptr<ScriptedUdpPeer> peer;
        std::unique_ptr<StandInServices> services;
    };
    static udp_share_t share_over_udp(const std::string& bytes, const std::string& served) {
        std::uint8_t sha1[20];
        Core_Common::sha1_digest(bytes.data(), bytes.size(), sha1, false);
        Core_Common::sha1_hash_t digest;
        digest.assign(sha1);
        udp_share_t share{std::make_unique<ScriptedUdpPeer>(served, sha1), std::make_unique<StandInServices>()};
        share.services->replies[L"HTTPShares/ComplexQuery"] =
            share_reply(digest, bytes.size(), share.peer->port(), 11);
        return share;
    }
    // open_task_with_services taking UDP sources as well as HTTP ones (the
    // program itself keeps to HTTP), once the task runs; null when it does
    // not.
    BitTorrentTask* run_with_udp_sources(const std::string& torrent) {
        p2sp_source_kinds_ = 2;
        return open_task_with_services(torrent);
    }
    // The web-seed sources of every file, and their states.
    std::vector<Core_BitTorrent::p2sp_http_client_t*> web_seed_sources() const {
        std::vector<Core_BitTorrent::p2sp_http_client_t*> out;
        BitTorrentTask* t = task();
        if (!t) return out;
        const Core_BitTorrent::Storage& layout = t->piece_manage().storage();
        for (std::size_t i = 0; i < layout.file_count(); ++i) {
            for (const auto& source : layout.sources(i).m_http_clients) {
                if (auto* http = dynamic_cast<Core_BitTorrent::p2sp_http_client_t*>(source.get())) out.push_back(http);
            }
        }
        return out;
    }
    // The one UDP source of the task's one file; null when there is none.
    Core_BitTorrent::p2sp_udp_client_t* udp_source() const {
        BitTorrentTask* t = task();
        if (!t) return nullptr;
        const Core_BitTorrent::P2spClientList& sources = t->piece_manage().storage().sources(0);
        if (sources.m_udp_clients.size() != 1) return nullptr;
        return dynamic_cast<Core_BitTorrent::p2sp_udp_client_t*>(sources.m_udp_clients.front().get());
    }
    // The seed's address reaches the task's pool, which connects at its
    // next round.
    void add_peer(const Aria2Seed& seed) {
        task()->peer_pool()->peer_put_into_new(
            {Core_Common::ip_from_string(Aria2Seed::address), seed.port(), false, Core_BitTorrent::peer_source_manual});
    }
    Core_BitTorrent::BitTorrentPeerPool* pool() const {
        BitTorrentTask* t = task();
        Core_BitTorrent::TaskPeerPoolHandler* pool = t ? t->peer_pool() : nullptr;
        return pool ? pool->bittorrent_peer_pool() : nullptr;
    }
    // The byte totals of the task's detail file, by name.
    static std::map<std::string, std::uint64_t> detail_totals(const std::string& torrent) {
        std::map<std::string, std::uint64_t> out;
        Core_Common::xml_node_t root;
        if (!root.load_file(download_file_path(torrent_info_hash_text(torrent), L"_detail.xml").text())) return out;
        const Core_Common::xml_node_t* info = root.find_child_const(L"TorrentInfo");
        for (const char* name : {"DownloadBytes", "DataDownload", "DownloadDiscardBytes", "DownloadErrorBytes", "P2spDownload",
                                 "VipDownload", "WebseedDownload"}) {
            std::uint64_t value = 0;
            if (info && Core_Common::xml_get_uint64(*info, Core_Common::utf8_to_wide(name), value)) out[name] = value;
        }
        return out;
    }
    bool has_event(const std::wstring& text) const {
        BitTorrentTask* t = task();
        if (!t) return false;
        for (const auto& event : t->event_log().events()) {
            if (event.text.find(text) != std::wstring::npos) return true;
        }
        return false;
    }

    TempDir www_;
    TempDir work_;
    TempDir save_;
    CtrlTaskManage* controller_ = nullptr;
    std::int32_t p2sp_source_kinds_ = 0;  // the program's own: HTTP only
};

// One torrent per case: single files named by the seed itself or by its
// folder (the name percent-encoded by the program), multi-file torrents
// whose seed is the folder holding their top folder, with and without the
// final "/", file names with blanks and non-ASCII characters, a seed over
// HTTPS (self-signed), and last
// pieces that are short.
TEST_F(WebSeedDownloadTest, ATorrentWhoseOnlySourceIsAWebSeedDownloadsByteExact) {
    struct case_t {
        const char* what;
        std::string folder;  // below the server's root
        std::string top;     // the torrent's name
        content_t files;     // below the top folder (empty top: single file)
        std::string seed;    // below the server's root
        bool tls = false;    // served over HTTPS with a self-signed certificate
    };
    const std::vector<case_t> cases = {
        {"single file named by the seed", "one", "", {{"plain.bin", random_bytes(100000, 1)}}, "/one/plain.bin"},
        {"single file below the seed's folder", "two", "",
         {{"Grüße und mehr.bin", random_bytes(70001, 2)}}, "/two/"},
        {"multi-file, folder with a final slash", "three", "Album ä",
         {{"Disc 1/Track ü.bin", random_bytes(90000, 3)}, {"cover.bin", random_bytes(5000, 4)}}, "/three/"},
        {"multi-file, folder without a final slash", "four", "Album",
         {{"a b.bin", random_bytes(40000, 5)}, {"z.bin", random_bytes(33000, 6)}}, "/four"},
        {"single file over HTTPS", "five", "", {{"secure.bin", random_bytes(50000, 8)}}, "/five/secure.bin", true},
    };
    LighttpdServer plain(www_.path());
    ASSERT_TRUE(plain.ready()) << plain.error_log();
    LighttpdServer secure(www_.path(), {.tls = true});
    ASSERT_TRUE(secure.ready()) << secure.error_log();
    for (const case_t& c : cases) {
        const LighttpdServer& server = c.tls ? secure : plain;
        SCOPED_TRACE(c.what);
        content_t published;
        for (const auto& [name, bytes] : c.files) published[(c.top.empty() ? "" : c.top + "/") + name] = bytes;
        publish(c.folder, published);
        const std::string path = c.top.empty() ? c.folder + "/" + c.files.begin()->first : c.folder + "/" + c.top;
        const std::string torrent = make_torrent(path, {server.url(c.seed)});
        BitTorrentTask* t = open_task(torrent);
        ASSERT_NE(t, nullptr);
        ASSERT_NE(t->web_seeds(), nullptr) << "every task has its web seeds";
        ASSERT_EQ(t->web_seeds()->url_list().size(), 1u);
        EXPECT_TRUE(pump_until_complete(c.files));
        EXPECT_EQ(t->peer_pool()->peer_count(), 0u);
        close_core();
        EXPECT_TRUE(saved(c.top, c.files));
        // The task counted every byte as the web seed's, once.
        std::uint64_t total = 0;
        for (const auto& [name, bytes] : c.files) total += bytes.size();
        const auto totals = detail_totals(torrent);
        EXPECT_EQ(totals.at("WebseedDownload"), total);
        EXPECT_EQ(totals.at("P2spDownload"), total);
        EXPECT_EQ(totals.at("VipDownload"), 0u);
        EXPECT_EQ(totals.at("DataDownload"), 0u);
        EXPECT_EQ(totals.at("DownloadDiscardBytes"), 0u);
        // What the task received holds them once, with the answers' heads
        // (and the TLS records) around them.
        EXPECT_GE(totals.at("DownloadBytes"), total);
        EXPECT_LT(totals.at("DownloadBytes"), total + total / 8);
        std::error_code ec;
        fs::remove_all(Core_Common::path_to_system(downloads_folder()), ec);
    }
}

// The web seeds are kept in the task's detail file: a resumed task takes
// them from there (it does not read the torrent's list again) and
// downloads once the server is up.
TEST_F(WebSeedDownloadTest, TheDetailFileKeepsTheWebSeedsAcrossARestart) {
    const content_t files = {{"data.bin", random_bytes(120000, 7)}};
    publish("d", files);
    const std::uint16_t port = unused_port();
    const std::string seed = "http://127.0.0.1:" + std::to_string(port) + "/d/data.bin";
    const std::string torrent = make_torrent("d/data.bin", {seed});

    // Nothing serves yet: the source fails and the task stops with nothing.
    BitTorrentTask* t = open_task(torrent);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(pump_until([&] { return !web_seed_sources().empty(); }, 10000));
    EXPECT_FALSE(t->piece_manage().is_complete());
    close_core();
    const std::string detail =
        read_bytes(Core_Common::path_to_system(download_file_path(torrent_info_hash_text(torrent), L"_detail.xml")));
    EXPECT_NE(detail.find("WebseedList"), std::string::npos);
    EXPECT_NE(detail.find(seed), std::string::npos) << detail;

    LighttpdServer server(www_.path(), {}, port);
    ASSERT_TRUE(server.ready()) << server.error_log();
    t = open_task(torrent);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(controller_->resumed());
    ASSERT_EQ(t->web_seeds()->url_list(), std::vector<std::string>{seed});
    EXPECT_TRUE(pump_until_complete(files));
}

// The same torrent from an aria2c seed and from lighttpd: both deliver, the
// sources never store a byte twice, and the file is byte-exact.
TEST_F(WebSeedDownloadTest, PeersAndAWebSeedTogether) {
    const content_t files = {{"both.bin", random_bytes(3000000, 9)}};
    publish("p", files);
    LighttpdServer server(www_.path());
    ASSERT_TRUE(server.ready()) << server.error_log();
    const std::string torrent = make_torrent("p/both.bin", {server.url("/p/both.bin")});
    Aria2Seed seed(made_torrent(), www_.path() + "/p");
    ASSERT_TRUE(seed.listening()) << "aria2c did not listen";

    BitTorrentTask* t = open_task(torrent);
    ASSERT_NE(t, nullptr);
    // The web seed and the peer are each held to 300 KB/s, so that both
    // take part whichever starts first.
    const std::uint32_t limits[2] = {0, 300000};
    Core_Wire::WireGroupPool::set_group_limits(pool()->p2sp_group_id(), limits);
    Core_Wire::WireGroupPool::set_group_limits(pool()->group_id(), limits);
    add_peer(seed);
    EXPECT_TRUE(pump_until_complete(files, 60000));
    close_core();
    EXPECT_TRUE(saved("", files));
    // The task's totals: every byte the peer and the web seed delivered was
    // stored once or counted as discarded (a slice that arrived from both
    // is stored once), and what was stored is the file.
    const auto totals = detail_totals(torrent);
    EXPECT_GT(totals.at("DataDownload"), 0u) << "the peer delivered";
    EXPECT_GT(totals.at("WebseedDownload"), 0u) << "the web seed delivered";
    EXPECT_EQ(totals.at("P2spDownload"), totals.at("WebseedDownload"));
    EXPECT_EQ(totals.at("DownloadErrorBytes"), 0u);
    EXPECT_EQ(totals.at("DataDownload") + totals.at("P2spDownload") - totals.at("DownloadDiscardBytes"),
              files.begin()->second.size());
}

// lighttpd serves wrong bytes for the file: the web seed fails pieces that
// came from it alone, stops after the third, and the peer completes.
TEST_F(WebSeedDownloadTest, AWebSeedWithWrongBytesIsDroppedAndThePeerCompletes) {
    const content_t files = {{"bad.bin", random_bytes(1500000, 10)}};
    publish("good", files);
    std::string wrong = files.begin()->second;
    for (std::size_t i = 0; i < wrong.size(); i += 1000) wrong[i] = static_cast<char>(wrong[i] ^ 0x5a);
    publish("wrong", {{"bad.bin", wrong}});
    LighttpdServer server(www_.path());
    ASSERT_TRUE(server.ready()) << server.error_log();
    const std::string torrent = make_torrent("good/bad.bin", {server.url("/wrong/bad.bin")});
    Aria2Seed seed(made_torrent(), www_.path() + "/good");
    ASSERT_TRUE(seed.listening()) << "aria2c did not listen";

    BitTorrentTask* t = open_task(torrent);
    ASSERT_NE(t, nullptr);
    const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
    // The web seed alone first, so that the failed pieces are its own.
    ASSERT_TRUE(pump_until(
        [&] {
            const auto sources = web_seed_sources();
            return !sources.empty() && sources.front()->state() == Core_BitTorrent::p2sp_state_stop_error;
        },
        30000));
    const auto sources = web_seed_sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources.front()->status_text(), "shutdown connection for too many errors.");
    EXPECT_EQ(sources.front()->failures, 3u);
    EXPECT_TRUE(has_event(L"p2sp save_slice failed"));
    EXPECT_EQ(t->piece_manage().downloaded_bytes(), 0u) << "nothing of the wrong bytes is kept";
    // Its pieces were checked off the window's thread, their verdicts told
    // to the source later.
    EXPECT_LT(Core_Common::sha1_bytes_hashed_here() - hashed_here, torrent_piece_bytes);

    add_peer(seed);
    EXPECT_TRUE(pump_until_complete(files, 60000));
    close_core();
    EXPECT_TRUE(saved("", files));
    // All the web seed delivered failed; the peer's bytes were stored once
    // or discarded.
    const auto totals = detail_totals(torrent);
    EXPECT_EQ(totals.at("WebseedDownload"), totals.at("DownloadErrorBytes"));
    EXPECT_EQ(totals.at("DataDownload") + totals.at("P2spDownload") - totals.at("DownloadDiscardBytes") -
                  totals.at("DownloadErrorBytes"),
              files.begin()->second.size());
}

// The pieces a web seed completes are checked on the check worker, not on
// the window's thread, the cache holding them whole or not: the source hears
// each verdict from a message and asks for its next range then. Once the
// task runs, the window's thread hashes no piece (less than one piece's
// bytes in all: small texts of its own) and makes no blocking call for the
// download, and the files are byte-exact.
TEST_F(WebSeedDownloadTest, AWebSeedsPiecesAreCheckedOffTheWindowsThread) {
    struct case_t {
        const char* what;
        std::uint32_t cache_min_mib;
    };
    LighttpdServer server(www_.path());
    ASSERT_TRUE(server.ready()) << server.error_log();
    for (const case_t& c : {case_t{"cache on", 6}, case_t{"cache off", 0}}) {
        SCOPED_TRACE(c.what);
        const content_t files = {{"data.bin", random_bytes(700001, 11 + c.cache_min_mib)}};
        publish(std::to_string(c.cache_min_mib), files);
        const std::string path = std::to_string(c.cache_min_mib) + "/data.bin";
        const std::string torrent = make_torrent(path, {server.url("/" + path)});
        BitTorrentTask* t = open_task(torrent);
        ASSERT_NE(t, nullptr);
        Core_BitTorrent::global_context()->disk.cache_min_mib = c.cache_min_mib;
        ASSERT_TRUE(pump_until([&] { return t->state() == Core_BitTorrent::task_state_run; }, 30000));
        const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
        const std::uint64_t blocking = Core_Common::owner_blocking_calls();
        EXPECT_TRUE(pump_until_complete(files));
        EXPECT_LT(Core_Common::sha1_bytes_hashed_here() - hashed_here, torrent_piece_bytes);
        EXPECT_EQ(blocking, Core_Common::owner_blocking_calls()) << Core_Common::last_owner_blocking_call();
        const auto sources = web_seed_sources();
        ASSERT_EQ(sources.size(), 1u);
        EXPECT_EQ(sources.front()->failures, 0u);
        close_core();
        EXPECT_TRUE(saved("", files));
        std::error_code ec;
        fs::remove_all(Core_Common::path_to_system(downloads_folder()), ec);
    }
}

// The task's P2SP client asks the share service (by the torrent, as the
// torrent names no file digests) and then, with the digest the answer
// gave, the mirror service; the stand-in's user and its two mirrors on
// lighttpd become sources of the file and all of them deliver.
TEST_F(WebSeedDownloadTest, MirrorAndShareAnswersBecomeSourcesThatDeliver) {
    const std::string bytes = random_bytes(1500000, 11);
    const content_t files = {{"setup.exe", bytes}};
    publish("m1", files);
    publish("m2", files);
    // A user of the family serves its files at "/data?fid=...".
    publish("", {{"data", bytes}});
    LighttpdServer server(www_.path());
    ASSERT_TRUE(server.ready()) << server.error_log();
    const std::string torrent = make_torrent("m1/setup.exe", {});

    std::uint8_t sha1[20];
    Core_Common::sha1_digest(bytes.data(), bytes.size(), sha1, false);
    Core_Common::sha1_hash_t digest;
    digest.assign(sha1);
    const Core_P2SPClient::p2sp_file_id_t id(sha1, bytes.size());
    StandInServices services;
    services.replies[L"HTTPShares/ComplexQuery"] = share_reply(digest, bytes.size(), server.port(), 5);
    services.replies[L"P2SP/ComplexQuery"] =
        "<?xml version=\"1.0\"?><Quillmar><P2SP><Response result=\"OK\"><Complex><file file_hash=\"" + id.to_hex() +
        "\"><urls><url>" + server.url("/m1/setup.exe") + "</url><url>" + server.url("/m2/setup.exe") +
        "</url></urls></file></Complex></Response></P2SP></Quillmar>";
    BitTorrentTask* t = open_task_with_services(torrent);
    ASSERT_NE(t, nullptr);
    // Held to 300 KB/s, so that every source is started before the end.
    const std::uint32_t limits[2] = {0, 300000};
    Core_Wire::WireGroupPool::set_group_limits(pool()->p2sp_group_id(), limits);
    // The sources seen with bytes received, by kind.
    std::map<std::uint32_t, int> delivered;
    bool held = false;
    EXPECT_TRUE(pump_until(
        [&] {
            for (Core_BitTorrent::p2sp_http_client_t* source : web_seed_sources()) {
                Core_BitTorrent::p2sp_client_info_t info;
                source->get_info(info);
                if (info.downloaded > 0) delivered[source->number] = info.kind;
            }
            return held || (held = complete_on_disk(files));
        },
        60000));

    ASSERT_EQ(services.asked_for.size(), 2u);
    EXPECT_EQ(services.asked_for[0], L"HTTPShares/ComplexQuery");
    EXPECT_NE(services.asked_ids[0].find(t->info_hash().to_hex()), std::string::npos) << services.asked_ids[0];
    EXPECT_EQ(services.asked_for[1], L"P2SP/ComplexQuery");
    EXPECT_EQ(services.asked_ids[1], id.to_hex() + " ");
    std::map<int, int> delivering;
    for (const auto& [number, kind] : delivered) ++delivering[kind];
    EXPECT_EQ(delivering[Core_BitTorrent::p2sp_source_mirror], 2);
    EXPECT_EQ(delivering[Core_BitTorrent::p2sp_source_share_user], 1);
    EXPECT_TRUE(has_event(L"http_share query update_hash OK: P2SP & EMULE"));
    close_core();
    EXPECT_TRUE(saved("", files));
    // Mirrors and users count as extra sources but not as web seeds; what
    // two of them delivered alike was stored once.
    const auto totals = detail_totals(torrent);
    EXPECT_EQ(totals.at("WebseedDownload"), 0u);
    EXPECT_EQ(totals.at("DataDownload"), 0u);
    EXPECT_EQ(totals.at("P2spDownload") - totals.at("DownloadDiscardBytes"), bytes.size());
}

// The first and last byte a ranged request asks for.
std::pair<std::uint64_t, std::uint64_t> asked_range(const std::string& request) {
    const std::size_t at = request.find("Range: bytes=");
    if (at == std::string::npos) return {0, 0};
    const std::size_t dash = request.find('-', at);
    return {std::stoull(request.substr(at + 13, dash - at - 13)), std::stoull(request.substr(dash + 1))};
}

// A 206 head for [first, last] of a file of `size` bytes, with the
// Content-Length given.
std::string partial_head(std::uint64_t first, std::uint64_t last, std::uint64_t size, std::uint64_t length) {
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
           "/" + std::to_string(size) + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Web seeds that do not answer the range asked for: each ends, waits or asks
// again as its answer calls for, says so in the task's event lines, and
// nothing it sent is stored.
TEST_F(WebSeedDownloadTest, AnswersOtherThanTheAskedRangeAreRefused) {
    const std::string bytes = random_bytes(200000, 12);
    publish("ok", {{"f.bin", bytes}});
    LighttpdServer plain(www_.path());
    ASSERT_TRUE(plain.ready()) << plain.error_log();
    LighttpdServer no_ranges(www_.path(), {.ranges = false});
    ASSERT_TRUE(no_ranges.ready()) << no_ranges.error_log();
    const auto scripted = [&](auto answer) {
        return std::make_unique<ScriptedHTTPServer>([&bytes, answer](int fd, const std::string& request) {
            const auto [first, last] = asked_range(request);
            return answer(fd, first, last, bytes);
        });
    };
    using Core_BitTorrent::p2sp_state_stop_error;
    using Core_BitTorrent::p2sp_state_stop_timeout;
    using Core_BitTorrent::p2sp_state_wait_peer_busy;
    using Core_BitTorrent::p2sp_state_wait_rcv_timeout;
    struct case_t {
        const char* what;
        std::unique_ptr<ScriptedHTTPServer> server;  // null: lighttpd
        std::string seed;
        std::wstring line;  // in the task's event lines
        int state;          // the source's state then (-1: it asks again)
    };
    std::vector<case_t> cases;
    cases.push_back({"not found", nullptr, plain.url("/missing/f.bin"), L"HTTP 404, error, retry stopped",
                     p2sp_state_stop_timeout});
    cases.push_back({"Range ignored", nullptr, no_ranges.url("/ok/f.bin"), L"HTTP 200, error, retry stopped",
                     p2sp_state_stop_timeout});
    cases.push_back({"busy", scripted([](int fd, std::uint64_t, std::uint64_t, const std::string&) {
                         send_all(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
                         return false;
                     }),
                     "", L"HTTP 503, peer busy, retry later", p2sp_state_wait_peer_busy});
    cases.push_back({"closed in the body", scripted([](int fd, std::uint64_t first, std::uint64_t last,
                                                        const std::string& data) {
                         const std::uint64_t n = last - first + 1;
                         send_all(fd, partial_head(first, last, data.size(), n) + data.substr(first, n / 2));
                         return false;
                     }),
                     "", L"HTTP 206, error, retry later", p2sp_state_wait_rcv_timeout});
    cases.push_back({"no Content-Range", scripted([](int fd, std::uint64_t first, std::uint64_t last,
                                                      const std::string& data) {
                         const std::uint64_t n = last - first + 1;
                         send_all(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(n) +
                                          "\r\n\r\n" + data.substr(first, n));
                         return true;
                     }),
                     "", L"HTTP 206, error, retry later", p2sp_state_wait_rcv_timeout});
    cases.push_back({"another range", scripted([](int fd, std::uint64_t first, std::uint64_t last,
                                                   const std::string& data) {
                         // The neighbouring range, one byte on (or back, at the file's end).
                         const std::uint64_t n = last - first + 1;
                         const std::uint64_t from = last + 1 < data.size() ? first + 1 : first - 1;
                         send_all(fd, partial_head(from, from + n - 1, data.size(), n) + data.substr(from, n));
                         return true;
                     }),
                     "", L"HTTP 206, not enough data, trying again", -1});
    cases.push_back({"a longer body", scripted([](int fd, std::uint64_t first, std::uint64_t last,
                                                   const std::string& data) {
                         // The range asked for, then 16 KiB more.
                         const std::uint64_t n = last - first + 1;
                         send_all(fd, partial_head(first, last, data.size(), n + 16384) + data.substr(first, n) +
                                          std::string(16384, 'x'));
                         return true;
                     }),
                     "", L"HTTP 206, not enough data, trying again", -1});
    // 64 MiB of zeros in a few KiB: the client does not inflate bodies, so
    // its length is what counts, and that is not the range's.
    Core_Common::vector_buffer zeros(64 << 20, '\0');
    ASSERT_TRUE(Core_Common::gzip_buffer(zeros));
    const std::string bomb(zeros.begin(), zeros.end());
    cases.push_back({"a gzip bomb", scripted([bomb](int fd, std::uint64_t first, std::uint64_t last,
                                                    const std::string& data) {
                         std::string head = partial_head(first, last, data.size(), bomb.size());
                         head.insert(head.size() - 2, "Content-Encoding: gzip\r\n");
                         send_all(fd, head + bomb);
                         return true;
                     }),
                     "", L"HTTP 206, not enough data, trying again", -1});
    cases.push_back({"a redirect loop", scripted([](int fd, std::uint64_t, std::uint64_t, const std::string&) {
                         send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /f.bin\r\nContent-Length: 0\r\n\r\n");
                         return true;
                     }),
                     "", L"error, too many redirects", p2sp_state_stop_error});
    for (case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string seed = c.server ? c.server->url("/f.bin") : c.seed;
        BitTorrentTask* t = open_task(make_torrent("ok/f.bin", {seed}));
        ASSERT_NE(t, nullptr);
        EXPECT_TRUE(pump_until([&] { return has_event(c.line); }, 20000));
        const auto sources = web_seed_sources();
        ASSERT_EQ(sources.size(), 1u);
        if (c.state >= 0) {
            EXPECT_EQ(sources.front()->state(), c.state);
        }
        EXPECT_EQ(t->piece_manage().downloaded_bytes(), 0u);
        close_core();
        std::error_code ec;
        fs::remove_all(Core_Common::path_to_system(downloads_folder()), ec);
    }
}

// A user of the family newer than 1.10, named by the share service, serves
// the file over UDP (the program set to take UDP sources as well): the
// ranges are asked for in sub-requests, the replies (out of order and
// twice) stored through the piece buffer and the pieces verified; replies
// for bytes nobody asked for, wholly or in part, are refused.
TEST_F(WebSeedDownloadTest, AUdpSourceOfTheFamilyDelivers) {
    const std::string bytes = random_bytes(300000, 13);
    const content_t files = {{"u.bin", bytes}};
    publish("u", files);
    const std::string torrent = make_torrent("u/u.bin", {});
    const udp_share_t share = share_over_udp(bytes, bytes);
    ScriptedUdpPeer& peer = *share.peer;
    ASSERT_NE(peer.port(), 0);
    BitTorrentTask* t = run_with_udp_sources(torrent);
    ASSERT_NE(t, nullptr);
    const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
    const std::uint64_t blocking = Core_Common::owner_blocking_calls();
    EXPECT_TRUE(pump_until_complete(files, 60000));
    // The pieces its ranges completed were checked off the window's thread
    // (held whole in the cache), their verdicts told to the source later.
    EXPECT_LT(Core_Common::sha1_bytes_hashed_here() - hashed_here, torrent_piece_bytes);
    EXPECT_EQ(blocking, Core_Common::owner_blocking_calls()) << Core_Common::last_owner_blocking_call();

    Core_BitTorrent::p2sp_udp_client_t* udp = udp_source();
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->failures, 0u);
    EXPECT_EQ(udp->total_bytes(), bytes.size()) << "every byte came from the UDP source";
    // A range of at most 64 KiB in sub-requests of 1407 bytes.
    EXPECT_GE(udp->requested_datagrams(), (bytes.size() + 1406) / 1407);
    EXPECT_EQ(peer.refusals_sent.load(), 1);
    EXPECT_GE(udp->refused_replies(), 2u);
    EXPECT_GT(peer.requests.load(), 0);
    // Its row in the task's source lists (idle now, listed in debug mode):
    // its address, the bytes it sent that were taken, its state.
    Core_Common::core_debug_enabled = true;
    std::vector<Core_BitTorrent::p2sp_client_status_t> rows;
    auto* engine = dynamic_cast<Core_BitTorrent::BitTorrentTaskImpl*>(t);
    ASSERT_NE(engine, nullptr);
    engine->get_p2sp_sources(Core_BitTorrent::p2sp_sources_idle, rows);
    // Beside the HTTP sources of the file.
    rows.erase(std::remove_if(rows.begin(), rows.end(), [](const auto& row) { return row.kind != 0; }), rows.end());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].display_url, "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_EQ(rows[0].port, peer.port());
    EXPECT_EQ(rows[0].kind, 0);
    EXPECT_GE(rows[0].downloaded, bytes.size());
    EXPECT_EQ(rows[0].state, udp->state());
    EXPECT_NE(rows[0].status, "");
    close_core();
    EXPECT_TRUE(saved("", files));
    // The refused reply was neither stored nor counted: no piece failed and
    // the source's ranges are exactly the file.
    const auto totals = detail_totals(torrent);
    EXPECT_EQ(totals.at("DownloadErrorBytes"), 0u);
    EXPECT_EQ(totals.at("P2spDownload") - totals.at("DownloadDiscardBytes"), bytes.size());
    // No link of the task carried them: what the task received is what the
    // UDP source delivered.
    EXPECT_EQ(totals.at("DownloadBytes"), totals.at("P2spDownload"));
}

// A UDP source of the family that serves wrong bytes for the file: each
// piece it completes fails its check, off the window's thread, and the
// source, hearing the verdicts later, counts the failures of its own data
// and stops after the third; nothing of its bytes is kept.
TEST_F(WebSeedDownloadTest, AUdpSourceWithWrongBytesFailsItsPiecesAndStops) {
    const std::string bytes = random_bytes(300000, 14);
    publish("w", {{"w.bin", bytes}});
    const std::string torrent = make_torrent("w/w.bin", {});
    std::string wrong = bytes;
    for (std::size_t i = 0; i < wrong.size(); i += 1000) wrong[i] = static_cast<char>(wrong[i] ^ 0x5a);
    const udp_share_t share = share_over_udp(bytes, wrong);
    ASSERT_NE(share.peer->port(), 0);
    BitTorrentTask* t = run_with_udp_sources(torrent);
    ASSERT_NE(t, nullptr);
    const std::uint64_t hashed_here = Core_Common::sha1_bytes_hashed_here();
    const std::uint64_t blocking = Core_Common::owner_blocking_calls();
    ASSERT_TRUE(pump_until(
        [&] {
            const Core_BitTorrent::p2sp_udp_client_t* udp = udp_source();
            return udp && udp->state() == Core_BitTorrent::p2sp_state_stop_error;
        },
        60000));
    Core_BitTorrent::p2sp_udp_client_t* udp = udp_source();
    ASSERT_NE(udp, nullptr);
    EXPECT_EQ(udp->failures, 3u);
    EXPECT_EQ(udp->status_text(), "shutdown connection for too many errors.");
    EXPECT_TRUE(has_event(L"p2sp save_slice failed"));
    EXPECT_EQ(t->piece_manage().downloaded_bytes(), 0u) << "nothing of the wrong bytes is kept";
    EXPECT_LT(Core_Common::sha1_bytes_hashed_here() - hashed_here, torrent_piece_bytes);
    EXPECT_EQ(blocking, Core_Common::owner_blocking_calls()) << Core_Common::last_owner_blocking_call();
    close_core();
    // All it delivered failed (its refused replies were never taken).
    const auto totals = detail_totals(torrent);
    EXPECT_EQ(totals.at("DownloadErrorBytes"), totals.at("P2spDownload") - totals.at("DownloadDiscardBytes"));
}

}  // namespace
