// The fetch of a link task's .torrent over real roads: a scripted HTTP server
// on 127.0.0.1 serving a torrent made by mktorrent (plain, gzip, redirected,
// missing, foreign, oversized, and to an own-family peer's request), the
// scripted torrent share service, and the torrent built from metadata that
// peers delivered, each ending in a real task.
#include "core/services/torrent_download.h"

#include "core/bittorrent/protocol/dhe_info_hash_table.h"
#include "core/bittorrent/task/bittorrent_task_impl.h"
#include "core/common/base_n.h"
#include "core/common/bencode.h"
#include "core/common/ip_address.h"
#include "core/network/http_connection.h"
#include "core/network/interface_http_client_protocol.h"
#include "core/services/interface_p2sp_client.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/core/services/scripted_p2sp_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace qv_test;
using namespace Core_BitTorrent;

// Builds a whole HTTP/1.1 response, with Content-Length counted from `body`, so an empty body
// announces 0. Each line in `headers` must bring its own "\r\n", because the blank line that ends
// the head is appended straight after it.
std::string http_reply(const std::string& status, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
           body;
}

// Takes what stands between the first and second space of the request. For "GET /moved HTTP/1.1",
// begin is 4 and the next space is at 10, which leaves the six characters "/moved". A query string
// stays part of the result, and the peer request's path relies on that.
std::string path_of(const std::string& request) {
    const std::size_t begin = request.find(' ') + 1;
    return request.substr(begin, request.find(' ', begin) - begin);
}

// Reads the info hash that the bencode tree gives under "__InfoHash__". Input that does not parse,
// or a value that is not 20 bytes long, leaves the default-made hash, so a caller gets no separate
// sign of failure.
Core_Common::sha1_hash_t hash_of(const std::string& torrent) {
    Core_Common::bencode_tree_t tree;
    std::string bytes;
    Core_Common::sha1_hash_t hash;
    if (tree.parse(torrent.data(), torrent.size()) && tree.get_string("__InfoHash__", bytes) && bytes.size() == 20)
        hash.assign(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    return hash;
}

// Holds one link task with its fetch, plus two different torrents to serve to it. Tests set a
// link, start the fetch and pump the base's stack until the event log or the fetch state shows the
// result.
class TorrentDownloadTest : public P2spServiceFixture {
protected:
    // The order matters: the HTTP client, global context, storage thread and both factories are in
    // place before the owner creates its task, since the task and its fetch are built from them.
    TorrentDownloadTest() : P2spServiceFixture(Core_P2SPClient::p2sp_list_torrent_share) {
        Core_Wire::set_wire_callback(Core_Wire::wire_protocol_http_client, &http_adaptor_);
        http_module_.initialize();
        Core_HTTPClient::InterfaceHTTPClientProtocol::set_instance(&http_module_);

        context_ = Core_BitTorrent::create_global_context();
        context_->disk.buffered_io = true;
        // The flag is process-wide, so its old value is kept for the destructor. It is turned on
        // because many tests recognise a road's outcome by its debug line.
        saved_debug_ = Core_Common::core_debug_enabled.load();
        Core_Common::core_debug_enabled = true;
        // Events with codes up to 2 get a text made of their content alone, which is what
        // has_line() searches. Higher codes get an empty text and are checked by number through
        // events().
        set_event_text_function([](int code) -> std::wstring { return code <= 2 ? L"${CONTENT}" : L""; });
        // As in the program: a task's writes and its stop's work on its
        // files run on the storage thread.
        thread_.start();
        BitTorrentTaskImpl::install_engine_factory(thread_, cache_);
        TorrentDownload::install_factory(true);

        good_ = make_torrent("good", "http://127.0.0.1:1/announce");
        other_ = make_torrent("other", "http://127.0.0.1:2/announce");
        // The last test sets this to true before it starts the task; the others keep it false and
        // only look at what was requested of the owner.
        owner_->admit = false;
        owner_->create_task();
        owner_->set_detail_file_path(dir_.wfile("detail.xml"));
        // Makes the task's fetch object without starting it. fetch() dereferences that object, so
        // this call has to come after the factory is installed.
        owner_->start_torrent_download();
    }
    // The task goes first, while the storage thread, cache and global context it works with still
    // exist. The stack belongs to the base class and would outlive this class's HTTP adaptor and
    // module, so it is shut down here before they are withdrawn and destroyed.
    ~TorrentDownloadTest() override {
        owner_.reset();
        TaskTorrentFetchHandler::set_factory({});
        BitTorrentTaskWrapper::set_engine_factory({});
        set_event_text_function({});
        Core_Common::core_debug_enabled = saved_debug_;
        Core_BitTorrent::destroy_global_context();
        stack.shutdown();
        Core_HTTPClient::InterfaceHTTPClientProtocol::set_instance(nullptr);
        http_module_.uninitialize();
    }

    // A file of its own and its torrent (32 KiB pieces) made by mktorrent.
    std::string make_torrent(const std::string& name, const std::string& announce) {
        // The fill byte is the first letter of the name, so "good" and "other" differ in content
        // and therefore in info hash. At 32 KiB a piece, 40000 bytes make two pieces, of 32768 and
        // 7232 bytes.
        write_bytes(dir_.file(name + ".bin"), std::string(40000, name[0]));
        const std::string torrent = dir_.file(name + ".torrent");
        // Error output is merged into the captured output, so a failing mktorrent explains itself
        // in the assertion message.
        const auto made = run_command("mktorrent -l 15 -a " + announce + " -o " + shell_quote(torrent) + " " +
                                      shell_quote(dir_.file(name + ".bin")) + " 2>&1");
        EXPECT_EQ(0, made.status) << made.output;
        return read_bytes(torrent);
    }

    // Looks the engine up on every call, because tests destroy and recreate the task. A reference
    // kept across destroy_task() would dangle.
    BitTorrentTaskImpl& task() { return dynamic_cast<BitTorrentTaskImpl&>(*owner_->engine()); }
    // Valid only while the task has a fetch: torrent_fetch() is null when no factory is installed,
    // and again once a fetched torrent has put the task back to running.
    TorrentDownload& fetch() { return dynamic_cast<TorrentDownload&>(*task().torrent_fetch()); }

    // The link and the fetch started on it.
    void start_fetch(const std::string& torrent_url, const Core_Common::sha1_hash_t& hash,
                     const tracker_tiers_t& tiers = {}) {
        // The size is that of the file behind both torrents, and the share service's query repeats
        // it. The link must reach the owner before start(), which chooses its roads from the
        // link's address and hash.
        task_link_t link;
        link.link = "magnet:?xt=urn:btih:" + hash.to_hex(false);
        link.torrent_file_url = torrent_url;
        link.info_hash = hash;
        link.tiers = tiers;
        link.size = 40000;
        link.fetching_torrent = true;
        owner_->set_link_info(link);
        fetch().start();
    }
    // Matches a part of the text, over everything the current task has logged so far. A line from
    // an earlier round still counts, so a test that loops on one task needs a different text for
    // each round.
    bool has_line(const std::string& text) {
        const std::wstring wide = Core_Common::utf8_to_wide(text);
        for (const auto& e : task().event_log().events())
            if (e.code <= 2 && e.text.find(wide) != std::wstring::npos) return true;
        return false;
    }
    bool wait_line(const std::string& text) {
        return stack.pump_until([&] { return has_line(text); });
    }
    // Waits for success only. A road that fails leaves the fetch running, so failures are awaited
    // through wait_line() instead.
    bool wait_fetched() {
        return stack.pump_until([&] { return fetch().state() == TorrentDownload::fetch_done; });
    }
    std::vector<int> events() {
        std::vector<int> codes;
        for (const auto& e : task().event_log().events())
            if (e.code > 2) codes.push_back(e.code);
        return codes;
    }
    // What a successful fetch leaves behind.
    void expect_loaded(const std::string& torrent) {
        // Compares info hashes rather than whole files, so a torrent rebuilt with another save
        // date still passes. The counts are exact: a test that loads more than once must use a
        // fresh task and reset `requests` first.
        EXPECT_TRUE(task().torrent_loaded());
        EXPECT_EQ(hash_of(torrent), task().info_hash());
        EXPECT_EQ(hash_of(torrent), fetch().link().info_hash);
        // A finished fetch asks the task to stop, and that request is still queued here. The last
        // test follows it through to the restart.
        EXPECT_EQ(std::vector<int>{task_state_stop}, task().request_queue());
        EXPECT_EQ(1, owner_->requests);
        EXPECT_EQ(task_notify_torrent_fetched, owner_->notices.back());
        const std::vector<int> codes = events();
        EXPECT_EQ(1, std::count(codes.begin(), codes.end(), TorrentDownload::event_fetch_succeeded));
    }

    TempDir dir_;
    Core_Wire::InterfaceWireCallbackClientTemplate<Core_HTTPClient::InterfaceHTTPClientProtocol> http_adaptor_;
    Core_HTTPClient::InterfaceHTTPClientProtocol http_module_;
    bt_global_context_t* context_ = nullptr;
    bool saved_debug_ = false;
    // Declared before the cache, which is built on it and so must be destroyed before it.
    StorageThread thread_;
    PieceCache cache_{thread_};
    TaskPartFakes parts_;
    std::unique_ptr<RecordingOwner> owner_ = std::make_unique<RecordingOwner>();
    std::string good_, other_;
};

// Serves the test torrents by path.
class TorrentServer {
public:
    // The handler captures by value, so it holds its own copies of the torrents and of the path
    // and does not depend on the caller's strings.
    TorrentServer(const std::string& good, const std::string& other, const std::string& peer_path = "")
        : server([=](int fd, const std::string& request) {
              const std::string path = path_of(request);
              // `peer_path` lets a test name one more address for the good torrent. It is compared
              // exactly, query and letter case included.
              if (path == "/good.torrent" || path == peer_path) {
                  send_all(fd, http_reply("200 OK", "", good));
              } else if (path == "/other.torrent") {
                  send_all(fd, http_reply("200 OK", "", other));
              } else if (path == "/gzip.torrent") {
                  // Compressed in place. The Content-Encoding header is what tells the client to
                  // unpack the body before it is read as a torrent.
                  Core_Common::vector_buffer packed(good.begin(), good.end());
                  Core_Common::gzip_buffer(packed);
                  send_all(fd, http_reply("200 OK", "Content-Encoding: gzip\r\n", as_string(packed)));
              } else if (path == "/moved") {
                  // The Location has no host, so the client must resolve it against this same
                  // server, and the torrent arrives with a second request.
                  send_all(fd, http_reply("302 Found", "Location: /good.torrent\r\n", ""));
              } else if (path == "/huge.torrent") {
                  // The same torrent, with a first key that makes it 5 MiB.
                  const std::string pad(BitTorrentTask::torrent_file_limit, 'p');
                  // Drops the good torrent's leading "d" and puts a new one in front with the
                  // padded key, so the result is still one dictionary with the same info hash. The
                  // padding alone is as long as the limit, so size is the only ground for refusing
                  // it.
                  send_all(fd, http_reply("200 OK", "", "d1:a" + std::to_string(pad.size()) + ":" + pad +
                                                           good.substr(1)));
              } else if (path == "/empty") {
                  send_all(fd, http_reply("200 OK", "", ""));
              } else {
                  send_all(fd, http_reply("404 Not Found", "", "no such torrent"));
              }
              return false;
          }) {}

    ScriptedHTTPServer server;
};

// A direct answer, a compressed one and a redirect must all end in the same loaded state.
TEST_F(TorrentDownloadTest, HttpRoadsLoadTheFetchedTorrent) {
    const struct {
        const char* path;
    } rows[] = {{"/good.torrent"}, {"/gzip.torrent"}, {"/moved"}};
    TorrentServer http(good_, other_);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        // Each row needs a task that has loaded nothing. The owner outlives its task, so its
        // request count and notices are cleared by hand, or expect_loaded() would count the
        // earlier rows too.
        owner_->destroy_task();
        owner_->create_task();
        owner_->start_torrent_download();
        owner_->requests = 0;
        owner_->notices.clear();
        start_fetch(http.server.url(r.path), hash_of(good_), {{"http://link/announce"}});
        // The link was handed over with this flag set; start() clears it in the fetch's own copy.
        EXPECT_FALSE(fetch().link().fetching_torrent);
        ASSERT_TRUE(wait_fetched());
        expect_loaded(good_);
        EXPECT_TRUE(has_line("torrent downloaded from: 127.0.0.1:" + std::to_string(http.server.port())));
        // The link's tiers first, then the torrent's own.
        EXPECT_EQ((tracker_tiers_t{{"http://127.0.0.1:1/announce"}, {"http://link/announce"},
                                   {"http://127.0.0.1:1/announce"}}),
                  parts_.tracker->tiers);
    }
}

TEST_F(TorrentDownloadTest, FailedHttpRoadsOnlyLeaveADebugLine) {
    TorrentServer http(good_, other_);
    // Each row fails at a different point: an error status, a good status without a body, a
    // readable torrent with the wrong info hash, and a body over the size limit. The lines differ,
    // so no row can be satisfied by the log of the one before it.
    const struct {
        const char* path;
        std::string line;
    } rows[] = {
        {"/missing.torrent", "[torrent download] HTTP failed (404, Not Found): " + http.server.url("/missing.torrent")},
        {"/empty", "[torrent download] HTTP failed (200, OK): " + http.server.url("/empty")},
        {"/other.torrent", "[torrent download] torrent open failed: infohash dismatch!"},
        {"/huge.torrent", "[torrent download] torrent file open failed!"},
    };
    // Sets the link's hash without an HTTP address. The loop then swaps only the address, stopping
    // the fetch first so that each start() picks it up anew.
    start_fetch("", hash_of(good_));
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        fetch().stop();
        fetch().link().torrent_file_url = http.server.url(r.path);
        fetch().start();
        ASSERT_TRUE(wait_line(r.line));
        // One failed road does not end the fetch, since a peer or the share service may still
        // bring the torrent.
        EXPECT_EQ(TorrentDownload::fetch_running, fetch().state());
        EXPECT_FALSE(task().torrent_loaded());
        EXPECT_TRUE(task().torrent_content().empty());
    }
    // Bytes that do not decode carry no info hash, so they never match.
    fetch().on_torrent_fetched("", "not bencode");
    EXPECT_FALSE(task().torrent_loaded());
    // Results that come after a stop are dropped.
    fetch().stop();
    fetch().on_torrent_fetched("late", good_);
    EXPECT_FALSE(task().torrent_loaded());
}

TEST_F(TorrentDownloadTest, LinksWithoutAUsableAddressStartNoRoad) {
    // The first two have schemes the fetch refuses with a debug line. The empty one means no
    // address was given, so it logs no scheme error.
    const char* const urls[] = {"https://127.0.0.1:1/x.torrent", "ftp://127.0.0.1:1/x.torrent", ""};
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        owner_->notices.clear();
        // With a default-made hash there is nothing to ask the share service for, so that road
        // stays closed as well, as the Soap check below confirms.
        start_fetch(url, Core_Common::sha1_hash_t());
        EXPECT_EQ(TorrentDownload::fetch_running, fetch().state());
        EXPECT_EQ(std::vector<int>{TorrentDownload::notify_fetch_started}, owner_->notices);
        if (*url) {
            EXPECT_TRUE(has_line(std::string("[torrent download] URL scheme error: ") + url));
        }
        EXPECT_FALSE(has_line("Download torrent file from"));
        EXPECT_FALSE(has_line("Download torrent file using Soap"));
        fetch().stop();
        EXPECT_EQ(TorrentDownload::fetch_stopped, fetch().state());
        EXPECT_EQ(TorrentDownload::notify_fetch_stopped, owner_->notices.back());
    }
    // The same task served all three rounds, so its log holds one start and one stop for each.
    const std::vector<int> codes = events();
    EXPECT_EQ(3, std::count(codes.begin(), codes.end(), TorrentDownload::event_fetch_started));
    EXPECT_EQ(3, std::count(codes.begin(), codes.end(), TorrentDownload::event_fetch_stopped));
}

TEST_F(TorrentDownloadTest, AnOwnFamilyPeerIsAskedByTheObfuscatedHash) {
    const Core_Common::sha1_hash_t hash = hash_of(good_);
    // The peer is asked with a key derived from the info hash, not with the hash itself. The
    // server knows the torrent only under that derived key, so a request naming the plain hash
    // would get a 404 and the wait would fail.
    const info_hash_t key = dhe_req2_key(hash.data());
    std::string hex;
    Core_Common::hex_encode(hex, std::string(key.begin(), key.end()), false);
    TorrentServer http(good_, other_, "/get_torrent?info_hash=" + hex);
    start_fetch("", hash);
    fetch().request_from_peer(Core_Common::ip_from_string("127.0.0.1"), http.server.port());
    ASSERT_TRUE(wait_fetched());
    expect_loaded(good_);
    // A second road bringing the same torrent finds the fetch done.
    fetch().on_torrent_fetched("again", good_);
    EXPECT_EQ(1, std::count(owner_->notices.begin(), owner_->notices.end(), task_notify_torrent_fetched));
}

// `attributes` is pasted directly behind the element name, so it must begin with a space.
std::string torrent_share_reply(const std::string& attributes) {
    return sealed("<?xml version=\"1.0\"?><Quillmar><TorrentShare><Response" + attributes +
                  "/></TorrentShare></Quillmar>");
}

TEST_F(TorrentDownloadTest, TheShareServiceSuppliesTheTorrent) {
    ASSERT_TRUE(listening);
    // The reply is set before the fetch starts, because the service answers with whatever `reply`
    // holds when the request arrives.
    service.reply = torrent_share_reply(" result=\"NO_RECORD\"");
    start_fetch("", hash_of(good_));
    ASSERT_TRUE(wait_line("[torrent download] Soap Failed (NO_RECORD)"));
    EXPECT_EQ(TorrentDownload::fetch_running, fetch().state());
    Core_Common::xml_node_t* query = service.last_request(L"TorrentShare/Query");
    ASSERT_NE(nullptr, query);
    std::string text;
    ASSERT_NE(nullptr, query->find_child(L"Query"));
    query->find_child(L"Query")->get_attribute_ansi(L"torrent_hash", text);
    EXPECT_EQ(hash_of(good_).to_hex(false), text);
    query->find_child(L"Query")->get_attribute_ansi(L"torrent_size", text);
    EXPECT_EQ("40000", text);

    std::string encoded;
    Core_Common::base64_encode(encoded, good_.data(), good_.size());
    service.reply = torrent_share_reply(" result=\"OK\" torrent_file=\"" + encoded + "\"");
    // A refused query is not repeated within this test's run, so the fetch is stopped and started
    // to ask again, now against the new reply.
    fetch().stop();
    fetch().start();
    ASSERT_TRUE(wait_fetched());
    EXPECT_TRUE(has_line("[torrent download] Soap OK"));
    expect_loaded(good_);
}

TEST_F(TorrentDownloadTest, MetadataFromPeersBecomesATorrentWithTheLinksTrackers) {
    Core_Common::bencode_tree_t source;
    ASSERT_TRUE(source.parse(good_.data(), good_.size()));
    std::string info;
    // Gives the raw bytes of the info dictionary, the same thing that peers deliver as metadata.
    ASSERT_TRUE(source.get_string("__MetaData__", info));

    start_fetch("", hash_of(good_));
    // The clock is read on both sides of the build, so the stamp can be checked as a range even if
    // a second passes in between.
    const std::int64_t built_after = Core_Common::to_unix_seconds(Core_Common::utc_now());
    const std::string bare = fetch().build_torrent(info);
    const std::int64_t built_before = Core_Common::to_unix_seconds(Core_Common::utc_now());
    Core_Common::bencode_tree_t built;
    ASSERT_TRUE(built.parse(bare.data(), bare.size()));
    std::string saved_by, announce;
    EXPECT_TRUE(built.get_string("saved by", saved_by));
    EXPECT_EQ("Quillmar/0.00", saved_by);
    EXPECT_FALSE(built.get_string("announce", announce));
    // The info bytes are carried over unchanged, so the hash stays the same whatever keys are
    // added around them.
    EXPECT_EQ(hash_of(good_), hash_of(bare));
    std::int64_t saved = 0;
    EXPECT_TRUE(built.get_int64("save date", saved));
    // Stamped with the time it was built.
    EXPECT_GE(saved, built_after);
    EXPECT_LE(saved, built_before);
    EXPECT_EQ(0u, bare.find("d4:info"));  // nothing sorts before "info"

    fetch().link().tiers = {{"http://a/announce", "http://b/announce"}, {"http://c/announce"}};
    const std::string full = fetch().build_torrent(info);
    ASSERT_TRUE(built.parse(full.data(), full.size()));
    EXPECT_TRUE(built.get_string("announce", announce));
    EXPECT_EQ("http://a/announce", announce);
    std::string second;
    // The tree names list items by position: 0-1 is the second URL of the first tier, and 1-0 the
    // first URL of the second tier.
    EXPECT_TRUE(built.get_string("announce-list-0-1", second));
    EXPECT_EQ("http://b/announce", second);
    EXPECT_TRUE(built.get_string("announce-list-1-0", second));
    EXPECT_EQ("http://c/announce", second);

    // Builds a torrent again from the same info and tiers and loads it, without any HTTP or share
    // service answer.
    fetch().on_metadata_received(info);
    ASSERT_EQ(TorrentDownload::fetch_done, fetch().state());
    expect_loaded(full);
    EXPECT_EQ(info, task().metadata());
}

TEST_F(TorrentDownloadTest, TheP2spClientModuleGivesLinkTasksTheirFetch) {
    // The fixture has already installed the factory. It is removed here so that only the module
    // can supply a fetch.
    TorrentDownload::install_factory(false);
    // Makes a new task each time, so the answer reflects the factory in force now and not a fetch
    // left from before.
    const auto fetch_of_new_task = [&] {
        owner_->destroy_task();
        owner_->create_task();
        owner_->start_torrent_download();
        return task().torrent_fetch();
    };
    EXPECT_EQ(nullptr, fetch_of_new_task());
    Core_P2SPClient::InterfaceP2SPClient module;
    module.do_initialize();
    EXPECT_NE(nullptr, dynamic_cast<TorrentDownload*>(fetch_of_new_task()));
    module.do_uninitialize();
    EXPECT_EQ(nullptr, fetch_of_new_task());
}

}  // namespace

namespace {

TEST_F(TorrentDownloadTest, AFetchedTorrentEndsTheFetchAndTheTaskRunsAgainOnItsData) {
    TorrentServer http(good_, other_);
    owner_->admit = true;
    owner_->set_save_path({dir_.wfile("save"), L"good.bin", false});
    // Filled by hand because start_fetch() would also start the fetch; here the owner's own
    // start() has to do that.
    task_link_t link;
    link.link = "magnet:?xt=urn:btih:" + hash_of(good_).to_hex(false);
    link.torrent_file_url = http.server.url("/good.torrent");
    link.info_hash = hash_of(good_);
    link.size = 40000;
    link.fetching_torrent = true;
    owner_->set_link_info(link);
    ASSERT_FALSE(owner_->has_metadata());

    owner_->start();
    // Both conditions are needed: the task may run while it is still fetching, and it has metadata
    // before it has restarted.
    ASSERT_TRUE(stack.pump_until([&] { return owner_->has_metadata() && task().state() == task_state_run; }));
    EXPECT_EQ(nullptr, task().torrent_fetch());
    EXPECT_TRUE(task().has_run()) << "the second start worked on the torrent's data";
    const std::vector<int> codes = events();
    EXPECT_EQ(2, std::count(codes.begin(), codes.end(), event_task_started))
        << "started, stopped at the fetch's end, started again";
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), event_task_stopped));
    // The task now shows its torrent rather than its link.
    task_info_t info;
    owner_->get_task_info(info);
    EXPECT_EQ(40000u, info.total_size);
    EXPECT_EQ(hash_of(good_), info.info_hash);
    task_link_t after;
    owner_->get_link_info(after);
    EXPECT_TRUE(after.link.empty());
    task_status_t status;
    owner_->get_task_status(status);
    EXPECT_NE(task_error_fetching_torrent, status.error);
    // Only the torrent has been fetched so far, so the whole 40000-byte file is still to come.
    EXPECT_EQ(40000, status.bytes_left);
    // The fetched torrent becomes the task's file once, its detail file
    // beside it.
    EXPECT_TRUE(info.torrent_path.empty());
    ASSERT_TRUE(owner_->store_torrent_file(dir_.wfile("good.fetched.torrent")));
    EXPECT_EQ(good_, read_bytes(dir_.file("good.fetched.torrent")));
    owner_->get_task_info(info);
    EXPECT_EQ(dir_.wfile("good.fetched.torrent"), info.torrent_path);
    // Only the last extension is replaced: "good.fetched.torrent" gives "good.fetched.xml".
    EXPECT_EQ(dir_.wfile("good.fetched.xml"), info.detail_path);
    EXPECT_FALSE(owner_->store_torrent_file(dir_.wfile("again.torrent")));

    owner_->stop();
    ASSERT_TRUE(stack.pump_until([&] { return task().state() == task_state_stop; }));
    // A later start runs no fetch again.
    owner_->start();
    ASSERT_TRUE(stack.pump_until([&] { return task().state() == task_state_run; }));
    EXPECT_EQ(nullptr, task().torrent_fetch());
    owner_->stop();
    ASSERT_TRUE(stack.pump_until([&] { return task().state() == task_state_stop; }));
}

}  // namespace
