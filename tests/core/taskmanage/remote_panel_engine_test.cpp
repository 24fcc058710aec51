// The remote panel over the real engine: the task manager's tasks are real
// BitTorrent tasks (the BitTorrent, tracker client and P2SP client modules
// installed as the program installs them) downloading from aria2 seeding on
// 127.0.0.1, which both find through opentracker. curl reads every page,
// headless Chromium renders the task list and the task's page (screenshots
// kept under test-artefacts/ in the working folder), the global figures
// come from the running modules, deleting the task with its files removes
// them, and a magnet link gets its torrent from aria2 and then the data.
#include "core/bittorrent/task/bittorrent_task.h"
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/interface_bittorrent.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/base/task_event_texts.h"
#include "core/bittorrent/protocol/bittorrent_protocol_handshake.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/xml_node.h"
#include "core/network/http_connection.h"
#include "core/network/http_server_request.h"
#include "core/network/interface_http_client_protocol.h"
#include "core/network/interface_http_server.h"
#include "core/services/interface_p2sp_client.h"
#include "core/services/interface_tracker_client.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/interface_task_manage_callback.h"
#include "core/taskmanage/task_manage_settings.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/services/open_tracker.h"
#include "tests/core/taskmanage/remote_panel_stack.h"
#include "tests/support/aria2_seeder.h"

#include <filesystem>
#include <regex>
#include <sstream>

namespace {

using namespace qv_test;
namespace fs = std::filesystem;

// The tables of a rendered page whose rows do not have as many cells as
// their first (header) row, a cell spanning columns counting for them all;
// a table inside a cell is a table of its own.
std::vector<std::string> table_faults(const std::string& dom) {
    std::vector<std::string> faults;
    std::vector<std::vector<int>> open;  // per open table, its rows' cell counts
    static const std::regex tag("<(/?)(table|tr|td|th)\\b([^>]*)>", std::regex::icase);
    static const std::regex span("colspan=\"?([0-9]+)", std::regex::icase);
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), tag); it != std::sregex_iterator(); ++it) {
        const std::string name = (*it)[2];
        const bool closing = (*it)[1].length() > 0;
        if (name == "table") {
            if (!closing) {
                open.emplace_back();
                continue;
            }
            if (open.empty()) continue;
            const std::vector<int> rows = open.back();
            open.pop_back();
            for (std::size_t r = 1; r < rows.size(); ++r)
                if (rows[r] != rows[0])
                    faults.push_back("row " + std::to_string(r) + " has " + std::to_string(rows[r]) + " cells, the header " +
                                     std::to_string(rows[0]));
        } else if (!closing && !open.empty()) {
            if (name == "tr") {
                open.back().push_back(0);
            } else if (!open.back().empty()) {
                const std::string attributes = (*it)[3];
                std::smatch m;
                open.back().back() += std::regex_search(attributes, m, span) ? std::stoi(m[1]) : 1;
            }
        }
    }
    return faults;
}

// Every request of the pages that the panel does not take (an icon, say).
class UnansweredRequests : public Core_HTTPServer::InterfaceHTTPServerHandler {
public:
    UnansweredRequests() { Core_HTTPServer::add_handler(this); }
    ~UnansweredRequests() override { Core_HTTPServer::remove_handler(this); }
    bool on_http_request(Core_HTTPServer::http_server_request_t& request, Core_HTTPServer::http_server_response_t&) override {
        paths.push_back(request.url_value.path);
        return false;
    }
    std::vector<std::string> paths;
};

std::string info_hash_hex(const std::string& torrent) {
    Core_Common::bencode_tree_t tree;
    std::string hash;
    if (!tree.parse(torrent.data(), torrent.size()) || !tree.get_string("__InfoHash__", hash) || hash.size() != 20)
        return {};
    Core_Common::sha1_hash_t h;
    h.assign(reinterpret_cast<const std::uint8_t*>(hash.data()));
    return h.to_hex(false);
}

class RemotePanelEngine : public RemotePanel {
protected:
    void SetUp() override {
        if (!Aria2Seeder::installed() || ::access(opentracker_path, X_OK) != 0)
            GTEST_SKIP() << "aria2c and opentracker come from scripts/install_deps.sh";
        RemotePanel::SetUp();
        // Texts for the event log, as the program installs them.
        Core_BitTorrent::set_event_text_function(&Core_BitTorrent::english_event_text);
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_http_client, &http_adaptor_);
        http_module_client_.initialize();
        Core_HTTPClient::InterfaceHTTPClientProtocol::set_instance(&http_module_client_);
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_bittorrent_peer, &peer_adaptor_);
        // The real engines replace the panel fixture's test engines.
        bittorrent_.do_initialize();
        Core_BitTorrent::bt_global_context_t* context = Core_BitTorrent::global_context();
        context->disk.buffered_io = true;
        context->disk.cache_min_mib = 6;
        context->bt.no_choke_round = true;
        bittorrent_.do_start();
        // The program's task manager hears of its tasks: a fetched torrent
        // reaches the pool only then.
        Core_TaskManage::set_task_manage_callback(&task_callback_);
        trackers_.do_initialize();
        p2sp_.do_initialize();

        // 3 MiB in 256 KiB pieces, two files.
        fs::create_directories(dir.file("seed/content"));
        a_ = random_content(2 * 1048576);
        b_ = random_content(1048576 + 12345);
        write_bytes(dir.file("seed/content/a.bin"), a_);
        write_bytes(dir.file("seed/content/b.bin"), b_);
        // The info hash does not depend on the announce URL: the tracker is
        // started on it, then the torrent is made again with its address.
        const std::string hash = info_hash_hex(make_torrent("http://127.0.0.1:1/announce"));
        opentracker_ = std::make_unique<OpenTracker>(hash);
        ASSERT_TRUE(opentracker_->ready());
        torrent_ = make_torrent(opentracker_->url());
        ASSERT_EQ(hash, info_hash_hex(torrent_));
        hash_ = hash;
        // The add forms open the switch for request bodies.
        ASSERT_EQ(request("/panel/task_add_bt").status, 200);
        Core_Common::core_debug_enabled = true;
    }
    void TearDown() override {
        if (!opentracker_) return;
        Core_TaskManage::stop_all_tasks();
        stack.pump_for(std::chrono::milliseconds(200));
        RemotePanel::TearDown();
        Core_TaskManage::set_task_manage_callback(nullptr);
        Core_HTTPClient::InterfaceHTTPClientProtocol::set_instance(nullptr);
        http_module_client_.uninitialize();
        Core_BitTorrent::set_event_text_function({});
    }
    void after_tasks_deleted() override {
        p2sp_.do_uninitialize();
        trackers_.do_uninitialize();
        // A running module stops only through prepare_stop; without it stop and
        // uninitialize do nothing, and its peer id and piece cache outlive the
        // test.
        bittorrent_.do_prepare_stop();
        bittorrent_.do_stop();
        bittorrent_.do_uninitialize();
    }
    std::string make_torrent(const std::string& announce) {
        const std::string path = dir.file("content.torrent");
        const auto made = run_command("mktorrent -l 18 -a " + shell_quote(announce) + " -o " + shell_quote(path) +
                                      " " + shell_quote(dir.file("seed/content")) + " 2>&1");
        EXPECT_EQ(0, made.status) << made.output;
        std::string bytes = read_bytes(path);
        fs::remove(path);
        write_bytes(dir.file("seed.torrent"), bytes);
        return bytes;
    }
    http_reply_t upload(const std::string& save_path) {
        const fs::path file = fs::path(dir.path()) / "upload.torrent";
        write_bytes(file, torrent_);
        return request("/panel/task_add_bt_result", "-F " + shell_quote("torrent_file=@" + file.string() +
                                                                        ";filename=content.torrent") +
                                                        " --form-string " + shell_quote("save_path=" + save_path));
    }
    Core_BitTorrent::task_status_t status_of(std::size_t index) {
        Core_BitTorrent::task_status_t s;
        Core_TaskManage::task_at(index)->torrent->get_statistics(s);
        return s;
    }
    struct rendered_t {
        std::string dom;
        std::string console;  // what the page wrote to its console
    };
    // The page as headless Chromium makes it (its document after scripts ran).
    rendered_t render(const std::string& path) {
        const std::string address = "http://" + std::string(user) + ":" + password + "@127.0.0.1:" +
                                    std::to_string(port) + path;
        const std::string log = dir.file("chromium.log");
        const command_result_t result = run_pumping(
            "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
            "--disable-background-networking --disable-component-update --disable-sync --enable-logging=stderr "
            "--v=0 --user-data-dir=" + shell_quote(dir.file("chromium-dom")) + " --dump-dom " + shell_quote(address) +
            " 2>" + shell_quote(log));
        EXPECT_EQ(0, result.status) << read_bytes(log);
        rendered_t page{result.output, {}};
        std::istringstream lines(read_bytes(log));
        for (std::string line; std::getline(lines, line);)
            if (has(line, ":CONSOLE")) page.console += line + "\n";
        return page;
    }

    // Headless Chromium renders the page into artefact.png; true when it
    // ended well and wrote a picture.
    bool screenshot(const std::string& path, const std::string& artefact) {
        const fs::path folder = fs::current_path() / "test-artefacts";
        fs::create_directories(folder);
        const fs::path png = folder / (artefact + ".png");
        fs::remove(png);
        const std::string address = "http://" + std::string(user) + ":" + password + "@127.0.0.1:" +
                                    std::to_string(port) + path;
        const command_result_t result = run_pumping(
            "chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
            "--disable-component-update --disable-sync --no-first-run --user-data-dir=" +
            shell_quote(dir.file("chromium-" + artefact)) + " --window-size=1280,900 --screenshot=" +
            shell_quote(png.string()) + " " + shell_quote(address) + " 2>&1");
        EXPECT_EQ(0, result.status) << result.output;
        return result.status == 0 && fs::exists(png) && fs::file_size(png) > 1000;
    }

    Core_Wire::InterfaceWireCallbackClientTemplate<Core_HTTPClient::InterfaceHTTPClientProtocol> http_adaptor_;
    Core_HTTPClient::InterfaceHTTPClientProtocol http_module_client_;
    Core_Wire::InterfaceWireCallbackPeerTemplate<Core_BitTorrent::InterfaceBitTorrentProtocol> peer_adaptor_;
    Core_BitTorrent::InterfaceBitTorrent bittorrent_;
    Core_TrackerClient::InterfaceTrackerClient trackers_;
    Core_P2SPClient::InterfaceP2SPClient p2sp_;
    RecordingCallback task_callback_{log};
    std::unique_ptr<OpenTracker> opentracker_;
    std::string torrent_, hash_, a_, b_;
};

TEST_F(RemotePanelEngine, PagesShowARealDownloadAndDeletingWithFilesRemovesThem) {
    Aria2Seeder seeder(dir.file("seed.torrent"), dir.file("seed"), "300K");
    ASSERT_TRUE(seeder.running());
    const std::string save = dir.file("downloads");
    ASSERT_TRUE(has(upload(save).body, "Add task succeed!"));
    ASSERT_EQ(Core_TaskManage::task_count(), 1u);
    Core_TaskManage::TaskBasic* task = Core_TaskManage::task_at(0);
    // The detail file is written as the task is added, on the storage
    // thread: it may land just after the answer.
    EXPECT_TRUE(stack.pump_until([&] { return fs::exists(dir.file("torrents/content.xml")); },
                                 std::chrono::seconds(10)));

    ASSERT_TRUE(stack.pump_until([&] { return status_of(0).bytes_done >= 524288; }, std::chrono::seconds(60)));
    EXPECT_LT(status_of(0).progress_all, 1000);
    EXPECT_EQ(1, status_of(0).connected_peers);
    EXPECT_EQ(seeder.connected_peers(), status_of(0).connected_peers);

    // The global figures come from the running modules: the piece cache
    // has taken the pieces written so far, the UDP socket has its port and
    // the choke round's counters are the upload slots.
    const std::uint16_t udp_port = unused_port();
    ASSERT_TRUE(Core_Socket::open_udp_listener(udp_port));
    std::uint32_t* slots = Core_BitTorrent::global_context()->choke_counters;
    for (std::uint32_t i = 0; i < 13; ++i) slots[i] = i + 1;
    const std::wstring figures = panel->expand_variables(
        L"${G_LISTEN_PORT_UDP}|${G_UPLOAD_SLOTS_STATS}|${G_CACHE_REQ_WRITE_COUNT}", nullptr, nullptr, nullptr);
    Core_Socket::close_udp_listener();
    EXPECT_EQ(0u, figures.rfind(std::to_wstring(udp_port) + L"|1+2+3+4+5+6|", 0)) << figures;
    EXPECT_NE(L"0", figures.substr(figures.rfind(L'|') + 1)) << "pieces went through the cache: " << figures;

    http_reply_t reply = request("/panel/task_list");
    EXPECT_EQ(200, reply.status);
    EXPECT_TRUE(has(reply.body, "content")) << reply.body;
    reply = request("/panel/task_detail?id=0&show=trackers");
    EXPECT_TRUE(has(reply.body, "<td>" + opentracker_->url() + "</td><td>0</td>")) << reply.body;
    EXPECT_TRUE(has(reply.body, "logged in; ")) << reply.body;
    reply = request("/panel/task_detail?id=0&show=peers");
    EXPECT_TRUE(has(reply.body, "127.0.0.1:" + std::to_string(seeder.port()) + "</td><td>100.0%</td>"))
        << reply.body;
    reply = request("/panel/task_detail?id=0&show=log");
    EXPECT_TRUE(has(reply.body, "<td>The task started.</td>")) << reply.body;
    reply = request("/panel/task_detail?id=0&show=files");
    EXPECT_TRUE(has(reply.body, "<td>a.bin</td><td>2 MB</td>")) << reply.body;
    EXPECT_TRUE(has(reply.body, "<td>b.bin</td>")) << reply.body;
    reply = request("/panel/task_detail?id=0&show=summary");
    EXPECT_EQ(200, reply.status);

    EXPECT_TRUE(screenshot("/panel/task_list", "remote_panel_task_list"));
    EXPECT_TRUE(screenshot("/panel/task_detail?id=0&show=peers", "remote_panel_task_detail_peers"));

    // Deleting with the files removes the task's data, its detail file and
    // its stored .torrent.
    std::vector<Core_BitTorrent::task_file_t> files;
    task->torrent->get_file_list(files);
    ASSERT_EQ(2u, files.size());
    const fs::path data = fs::path(save).parent_path() / "downloads" / "content";
    ASSERT_TRUE(fs::exists(data)) << data;
    // The deletion waits for nothing on this thread, the core's: the stop
    // completes at once, its work and the removal after it are the storage
    // thread's.
    const auto labels_before = Core_Common::owner_blocking_calls_by_label();
    reply = request("/panel/task_delete?id=0&action=delete_all");
    EXPECT_EQ(302, reply.status);
    EXPECT_EQ(0u, Core_TaskManage::task_count());
    EXPECT_EQ(labels_before, Core_Common::owner_blocking_calls_by_label());
    // With the stop's detail save still queued, the files go on the storage
    // thread after it.
    EXPECT_TRUE(stack.pump_until(
        [&] {
            return !fs::exists(data) && !fs::exists(dir.file("torrents/content.xml")) &&
                   !fs::exists(dir.file("torrents/content.torrent"));
        },
        std::chrono::seconds(10)));
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(dir.file("torrents/content.xml")));
    EXPECT_FALSE(fs::exists(dir.file("torrents/content.torrent")));
}

// Every page the panel links to, rendered by headless Chromium after a
// finished download: each table's rows have as many cells as its header,
// the Log tab tells what happened in words, the pages write nothing to the
// browser's console and ask for nothing the panel does not serve (an icon).
TEST_F(RemotePanelEngine, RenderedPagesHaveWholeTablesAndTheLogTellsWhatHappened) {
    Aria2Seeder seeder(dir.file("seed.torrent"), dir.file("seed"), "600K");
    ASSERT_TRUE(seeder.running());
    UnansweredRequests unanswered;
    ASSERT_TRUE(has(upload(dir.file("downloads")).body, "Add task succeed!"));
    // While the seeder sends: its row shows its client under "Client Type"
    // (aria2 is none the table names) and its peer id, which begins "A2-",
    // under "Peer ID".
    ASSERT_TRUE(stack.pump_until([&] { return status_of(0).bytes_done >= 524288; }, std::chrono::seconds(60)));
    const rendered_t peers = render("/panel/task_detail?id=0&show=peers");
    EXPECT_TRUE(std::regex_search(peers.dom, std::regex("<td>n/a[^<]*</td><td>A2-[^<]*</td>"))) << peers.dom;
    for (const std::string& fault : table_faults(peers.dom)) ADD_FAILURE() << fault;
    ASSERT_TRUE(stack.pump_until([&] { return status_of(0).progress_all == 1000; }, std::chrono::seconds(60)));

    for (const char* path : {"/panel/", "/panel/task_list", "/panel/task_detail?id=0&show=summary",
                             "/panel/task_detail?id=0&show=trackers", "/panel/task_detail?id=0&show=files",
                             "/panel/task_detail?id=0&show=peers", "/panel/task_detail?id=0&show=log",
                             "/panel/http_share_list", "/panel/task_add_bt", "/panel/task_add_httpftp"}) {
        SCOPED_TRACE(path);
        const rendered_t page = render(path);
        ASSERT_TRUE(has(page.dom, "</html>")) << page.dom;
        EXPECT_FALSE(has(page.dom, "Bad Request!"));
        for (const std::string& fault : table_faults(page.dom)) ADD_FAILURE() << fault;
        EXPECT_EQ(page.console, "");
        if (std::string(path).ends_with("show=log")) {
            // Time and message per event, every message in words.
            static const std::regex row("<td width=\"150\">([^<]*)</td><td>([^<]*)</td>");
            std::size_t events = 0;
            for (auto it = std::sregex_iterator(page.dom.begin(), page.dom.end(), row); it != std::sregex_iterator();
                 ++it, ++events)
                EXPECT_NE((*it)[2].str(), "") << "the event at " << (*it)[1].str() << " has no message";
            EXPECT_GE(events, 3u) << page.dom;
            EXPECT_TRUE(has(page.dom, "<td>The task started.</td>")) << page.dom;
            EXPECT_TRUE(has(page.dom, "<td>The download finished.</td>")) << page.dom;
        }
    }
    EXPECT_EQ(unanswered.paths, std::vector<std::string>{});
    EXPECT_TRUE(screenshot("/panel/task_detail?id=0&show=log", "remote_panel_task_detail_log"));
}

// A magnet link entered in the add-link form: the task learns the torrent's
// "info" from aria2 over the metadata extension (aria2 is found through the
// link's tracker), then downloads every byte; the torrent is stored in the
// torrent folder and the task list names the task with it.
// The same torrent uploaded again with another tracker: no second task, and
// the real task of the first upload announces to both, its own first.
TEST_F(RemotePanelEngine, ASecondUploadOfTheTorrentMergesItsTrackersIntoTheRunningTask) {
    const std::string save = dir.file("downloads");
    ASSERT_TRUE(has(upload(save).body, "Add task succeed!"));
    ASSERT_EQ(Core_TaskManage::task_count(), 1u);
    const std::string other_tracker = "http://127.0.0.1:9/announce";
    torrent_ = make_torrent(other_tracker);
    ASSERT_EQ(hash_, info_hash_hex(torrent_));
    EXPECT_TRUE(has(upload(save).body, "Task already existed!"));
    ASSERT_EQ(Core_TaskManage::task_count(), 1u);
    Core_BitTorrent::task_tracker_tiers_rows_t tiers;
    Core_TaskManage::task_at(0)->torrent->get_tracker_list(tiers);
    std::vector<std::string> urls;
    // Beside the rows every task shows (DHT, the group tracker).
    for (const auto& tier : tiers)
        for (const auto& row : tier)
            if (row.url.rfind("http://127.0.0.1:", 0) == 0) urls.push_back(row.url);
    EXPECT_EQ(urls, (std::vector<std::string>{opentracker_->url(), other_tracker}));
}

TEST_F(RemotePanelEngine, AMagnetLinkFetchesTheTorrentFromTheSeederThenDownloadsIt) {
    Core_TaskManage::task_manage_settings()->torrent_folder = dir.wfile("torrents");
    Core_TaskManage::task_manage_settings()->task_list_path = dir.wfile("tasks.xml");
    Aria2Seeder seeder(dir.file("seed.torrent"), dir.file("seed"));
    ASSERT_TRUE(seeder.running());
    const std::string magnet = "magnet:?xt=urn:btih:" + hash_ + "&dn=content&tr=" + opentracker_->url();
    // The folder given is that of the download: the task saves beside it,
    // under the link's name.
    const std::string save = dir.file("downloads/content");
    ASSERT_EQ(200, request("/panel/task_add_httpftp").status);
    http_reply_t reply = request("/panel/task_add_httpftp_result", "--data-urlencode " + shell_quote("url=" + magnet) +
                                                                       " --data-urlencode " +
                                                                       shell_quote("save_path=" + save) +
                                                                       " --data-urlencode connection=5");
    ASSERT_TRUE(has(reply.body, "Add task succeed!")) << reply.body;
    ASSERT_EQ(Core_TaskManage::task_count(), 1u);
    Core_TaskManage::TaskBasic* task = Core_TaskManage::task_at(0);
    EXPECT_FALSE(task->torrent->has_metadata());

    // The tracker's answer names the seeder, whose "info" then arrives.
    const auto tracker_status = [&] {
        Core_BitTorrent::task_tracker_tiers_rows_t tiers;
        task->torrent->get_tracker_list(tiers);
        std::string text;
        for (const auto& tier : tiers)
            for (const auto& row : tier) text += row.url + ": " + Core_Common::wide_to_utf8(row.status) + "\n";
        return text;
    };
    ASSERT_TRUE(stack.pump_until([&] { return task->torrent->has_metadata(); }, std::chrono::seconds(60)))
        << "known peers " << status_of(0).known_peers << ", trackers:\n" << tracker_status();
    // Finished: every byte is on disk under the files' final names.
    const auto files_final = [&] {
        std::vector<Core_BitTorrent::task_file_t> rows;
        task->torrent->get_file_list(rows);
        return rows.size() == 2 && std::all_of(rows.begin(), rows.end(), [](const auto& row) {
                   return row.progress_permille == 1000 && row.unfinished_suffix.empty();
               });
    };
    ASSERT_TRUE(stack.pump_until(files_final, std::chrono::seconds(60)))
        << status_of(0).bytes_done << " bytes, connected " << status_of(0).connected_peers;
    for (const auto& [name, content] : {std::pair{"a.bin", &a_}, std::pair{"b.bin", &b_}}) {
        const std::string got = read_bytes(dir.file(std::string("downloads/content/") + name));
        EXPECT_EQ(content->size(), got.size()) << name;
        EXPECT_TRUE(got == *content) << name << " differs from the seeder's";
    }

    // The fetched torrent is kept as the task's .torrent, and the list
    // written after it names the task by it.
    Core_BitTorrent::task_info_t info;
    task->torrent->get_task_info(info);
    ASSERT_FALSE(info.torrent_path.empty());
    EXPECT_EQ(hash_, info_hash_hex(read_bytes(Core_Common::wide_to_utf8(info.torrent_path))));
    Core_Common::xml_node_t list;
    ASSERT_TRUE(list.load_file(dir.wfile("tasks.xml")));
    const Core_Common::xml_node_t* torrents = list.find_child_const(L"Torrents");
    ASSERT_NE(torrents, nullptr);
    ASSERT_EQ(1u, torrents->children.size());
    const Core_Common::xml_node_t& element = *torrents->children[0];
    std::string listed_hash;
    std::wstring listed_torrent, link;
    EXPECT_TRUE(element.get_attribute_ansi(L"InfoHashHex", listed_hash));
    EXPECT_EQ(hash_, listed_hash);
    EXPECT_TRUE(element.get_attribute(L"Torrent", listed_torrent));
    EXPECT_EQ(fs::path(info.torrent_path).filename().wstring(), listed_torrent);
    EXPECT_FALSE(element.get_attribute(L"QmtpUrl", link)) << "the task is no longer known by its link";
}

}  // namespace
