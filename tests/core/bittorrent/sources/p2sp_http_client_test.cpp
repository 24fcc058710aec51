// An HTTP source of one file against a scripted HTTP server on 127.0.0.1
// serving the file with ranges: the ranges it asks for, the slice-aligned
// bytes it hands to the piece manager (which verifies the pieces), and what
// it does with odd answers (200, 404, 503, a short body, another range, a
// redirect), hash failures and the storage cache throttle, on the fake
// clock. Also the per-file source list and the source's identity.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/peer_addr.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/sources/p2sp_client_list.h"
#include "core/bittorrent/sources/p2sp_http_client.h"
#include "core/bittorrent/sources/p2sp_source_handler.h"
#include "core/bittorrent/pieces/piece_cache.h"
#include "core/bittorrent/pieces/piece_manage.h"
#include "core/bittorrent/pieces/piece_manage_callback.h"
#include "core/bittorrent/storage/storage_callback.h"
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/core_globals.h"
#include "core/common/string_utils.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/core/network/http_client_stack.h"
#include "tests/core/network/own_hosts_file.h"
#include "tests/core/network/scripted_http_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/file_contents.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
using namespace qv_test;

// The task side of the sources: a real piece manager over a temporary
// folder, reached through the sources' handler.
class SourceTask : public StorageCallback, public PieceManageCallback, public P2spSourceHandler {
public:
    // Delegates to the constructor below with a torrent built around a single file named file.bin,
    // so both ways of making a task share one setup path.
    SourceTask(const std::string& bytes, std::uint32_t piece_length, const std::string& folder, StorageThread& thread,
               PieceCacheHandler& cache)
        : SourceTask(hashed_torrent({{"file.bin", bytes}}, piece_length), folder, thread, cache) {}
    // The steps depend on their order: the hash is stored before the manager gets this object as
    // both of its callbacks, the pieces are loaded before the save folder is set, and prepare()
    // comes last, when the folder is known. Failures are reported with EXPECT because the ASSERT
    // macros return from the function and cannot be used in a constructor.
    SourceTask(const std::string& torrent, const std::string& folder, StorageThread& thread, PieceCacheHandler& cache) {
        const Core_Common::bencode_tree_t tree = decode(torrent);
        std::string hash_bytes;
        EXPECT_TRUE(tree.get_string("__InfoHash__", hash_bytes));
        hash_.assign(reinterpret_cast<const std::uint8_t*>(hash_bytes.data()));
        manage = std::make_unique<PieceManage>(this, this, thread, cache);
        EXPECT_TRUE(manage->load_torrent_pieces(tree, true));
        manage->storage().set_save_path(Core_Common::utf8_to_wide(folder));
        EXPECT_TRUE(manage->prepare(false));
    }
    ~SourceTask() override {
        // stop() is called only for a manager that was prepared, so a task whose setup failed half
        // way can still be destroyed.
        if (manage && manage->prepare_count() > 0) manage->stop();
    }
    CFileEntry& file(std::size_t index = 0) { return *manage->get_file(index); }
    P2spClientList& sources(std::size_t index = 0) { return manage->storage().sources(index); }

    // --- P2spSourceHandler ---
    std::uint32_t piece_count() const override { return manage->piece_count(); }
    std::uint32_t piece_size(std::int32_t piece) const override {
        // A number outside the torrent gives size 0 and does not reach the manager's piece_size().
        return manage->valid_piece(piece) ? manage->piece_size(piece) : 0;
    }
    void mark_range_pieces(std::uint64_t offset, std::uint64_t length, BitField& field) const override {
        manage->mark_range_pieces(offset, length, field);
    }
    bool enable_http_ftp() const override { return http_ftp; }
    bool p2sp_enabled() const override { return p2sp; }
    bool cache_over_limit() override { return over_limit; }
    bool cache_below_resume() override { return below_resume; }
    std::uint32_t group_id() const override { return 0; }
    std::uint32_t p2sp_group_id() const override { return 0; }
    bool pick_p2sp_range(const CFileEntry& f, std::uint32_t source, const BitField& have, bool small,
                         const range_test_t& skip, std::uint64_t& offset, std::uint32_t& length,
                         std::int32_t& piece) override {
        // Starts at -1 on each call and is dropped afterwards, so no current piece is carried from
        // one pick to the next.
        std::int32_t current = -1;
        const bool found = manage->pick_p2sp_range(f, source, have, small, skip, current, offset, length, piece);
        // Only successful picks are recorded, which lets a test pair the picks with the server's
        // requests one for one.
        if (found) picks.emplace_back(offset, length);
        return found;
    }
    void cancel_p2sp_range(std::uint64_t offset, std::uint32_t length, std::uint32_t source) override {
        // Noted before the manager is told, so the list shows what the source gave back whatever
        // the manager does with it.
        given_back.emplace_back(offset, length);
        manage->cancel_p2sp_range(offset, length, source);
    }
    // The verdict is taken here and now: no piece is checked later.
    bool save_p2sp_slice_verdict_later(const char* data, std::uint64_t offset, std::uint32_t length,
                                       std::uint32_t source, bool& flag, bool& verdict_pending,
                                       const p2sp_verdict_callback_t&) override {
        // Tells the source that the flag set below is already final. The callback parameter has no
        // name because it is never called here.
        verdict_pending = false;
        // Recorded before the save is tried: the list holds the sizes the source handed over,
        // accepted or not, in the order they came.
        saved.push_back(length);
        bool still = false;
        const bool ok = manage->save_slice(source, offset, length, data, still);
        // A piece loses its slice record once it is verified (or failed).
        // One source feeds these tests: a failure is always its own.
        const PieceManageData& d = manage->data();
        // True only when the save was accepted and its piece has no slice record left. A slice
        // that leaves its piece incomplete keeps the record and gives false; the one that settles
        // the piece gives true.
        flag = ok && d.slice_record(d.piece_of_offset(offset)) == nullptr;
        return ok;
    }
    void on_p2sp_slice_saved(std::uint64_t offset, std::uint32_t length) override {
        completed.emplace_back(offset, length);
    }
    void count_p2sp_download(int, std::uint32_t bytes, bool) override { counted += bytes; }
    void p2sp_httpclient_reconnect(CFileEntry&, std::uint32_t) override { ++ran_dry; }
    void log_source(const std::wstring& text, bool) override { lines.push_back(text); }

    // --- StorageCallback ---
    const bool* file_encrypted_flag() const override { return &encrypted_; }
    bool simple_file_name() const override { return false; }
    const Core_Common::sha1_hash_t& info_hash() const override { return hash_; }
    TaskEventLog& event_log() override { return log_; }
    void on_file_info_changed() override {}
    void on_writes_done() override {
        // The manager receives this object while it is still being built, and the pointer stays
        // empty until that is done, hence the check.
        if (manage) manage->take_performed_writes();
    }
    void on_block_read(std::int32_t, std::uint32_t, std::uint32_t,
                       const boost::shared_ptr<Core_Common::vector_buffer>&) override {}

    // --- PieceManageCallback ---
    void on_me_have_piece(std::int32_t, bool) override { ++verified; }
    void on_piece_failed(std::int32_t piece) override { failed.push_back(piece); }
    void on_data_discarded(std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) override {}
    void on_task_event(int) override {}
    void on_progress_changed() override {}
    void on_file_error(const Core_BitTorrent::disk_fault_t&) override {}
    void on_file_event(const std::vector<std::int32_t>&) override {}
    void on_hash_check_finished() override {}

    std::unique_ptr<PieceManage> manage;
    // The answers the handler gives to the source. By default both source switches are on and the
    // cache has room; a test changes them directly before it asks the source for a piece.
    bool http_ftp = true, p2sp = true, over_limit = false, below_resume = true;
    // Pairs of file offset and length, in call order: ranges handed out, ranges returned, and
    // slices reported as saved.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> picks, given_back, completed;
    std::vector<std::uint32_t> saved;
    std::vector<std::int32_t> failed;
    std::uint64_t counted = 0;
    std::uint32_t verified = 0;
    int ran_dry = 0;
    std::vector<std::wstring> lines;

private:
    Core_Common::sha1_hash_t hash_;
    bool encrypted_ = false;
    TaskEventLog log_;
};

// How the server answers a ranged GET.
enum answer_enum { answer_range, answer_whole, answer_not_found, answer_busy, answer_short, answer_other_range,
                   answer_redirect, answer_redirect_loop, answer_redirect_away, answer_garbage, answer_stall };

// Owns the whole environment of a test: clock, network stack, storage thread, cache, task and
// server. GoogleTest builds a new fixture for each test, so the global settings made in the
// constructor are renewed every time.
class P2spHttpClientTest : public ::testing::Test {
protected:
    P2spHttpClientTest() {
        // This setting is global. The silent server test raises it to 60 seconds, and setting it
        // here again keeps that value out of the tests that follow.
        Core_Socket::set_default_idle_timeout(0);
        context_ = create_global_context();
        // Set after the global context exists and before the storage thread starts. The thread
        // object was already built by its member initializer, but it begins work only at start().
        context_->disk.buffered_io = true;
        storage_->start();
        // The debug switch outlives the fixture, so its former value is kept and put back by the
        // destructor.
        saved_debug_ = Core_Common::core_debug_enabled.load();
        Core_Common::core_debug_enabled = true;
    }
    // Goes from users to what they use. The server leaves first because its handler reads this
    // fixture; the task goes before the cache and the storage thread it was given by reference;
    // the cache goes before the storage thread it was built on; the global context goes last of
    // these.
    ~P2spHttpClientTest() override {
        server_.reset();
        task_.reset();
        stack_.shutdown();
        cache_.reset();
        storage_.reset();
        destroy_global_context();
        Core_Common::core_debug_enabled = saved_debug_;
    }

    // The file's bytes, a task over them with its source list linked, and
    // the server of the file.
    void serve(const std::string& bytes, std::uint32_t piece_length, std::vector<std::string> segments_of = {}) {
        // The content and the segments are stored before the server is created, because its
        // handler reads both.
        content_ = bytes;
        split_ = std::move(segments_of);
        task_ = std::make_unique<SourceTask>(bytes, piece_length, dir_.path() + "/save", *storage_, *cache_);
        // Links the list to the task. This has to happen before a source is added: a source made
        // on an unlinked list knows no pieces.
        task_->sources().pool = task_.get();
        server_ = std::make_unique<ScriptedHTTPServer>([this](int fd, const std::string& request) {
            return answer(fd, request);
        });
    }
    // Adds a source to the first file's list without starting it. The list holds the only lasting
    // pointer, so the returned reference is good until the list is emptied or the task is reset.
    p2sp_http_client_t& add_source(const std::string& path = "/file.bin",
                                   p2sp_source_kind_enum kind = p2sp_source_web_seed) {
        P2spClientList& list = task_->sources();
        auto source = boost::make_shared<p2sp_http_client_t>(list, "", "", kind);
        source->set_url(server_->url(path), 0, 0);
        list.m_http_clients.push_back(source);
        return *source;
    }

    // The server's handler for one request: works out the range and the content, then answers
    // according to the mode. Returning true keeps the link open for another request, false closes
    // it.
    bool answer(int fd, const std::string& request) {
        // Matches only a range with both ends given. A request without one gets first 0 and the
        // last byte of the content, that is, everything.
        static const std::regex range_re("Range: bytes=(\\d+)-(\\d+)");
        std::smatch m;
        std::uint64_t first = 0;
        // With empty content_, as in the multi-file test, this wraps round to the largest number.
        // The clamp further down brings it back once the content for the path is known.
        std::uint64_t last = content_.size() - 1;
        if (std::regex_search(request, m, range_re)) {
            first = std::stoull(m[1]);
            last = std::stoull(m[2]);
        }
        std::string content = content_;
        // Takes the text between the first two spaces. In "GET /file.bin HTTP/1.1" the first space
        // is at 3, so the path starts at 4 and runs for 9 characters up to the space at 13.
        const std::size_t path_start = request.find(' ') + 1;
        const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
        if (const auto it = files_.find(path); it != files_.end()) content = it->second;
        // Both ends of a range are inclusive, so the last valid position is the size minus one; a
        // 30000-byte file ends at 29999.
        if (last >= content.size()) last = content.size() - 1;
        const std::string body = content.substr(first, last - first + 1);
        // The length announced is always that of the full body for the range. The short and
        // stalled answers send this same head and then fewer bytes, which is what makes them
        // incomplete.
        const std::string range_head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nContent-Range: bytes ";
        const std::string total = "/" + std::to_string(content.size()) + "\r\n\r\n";
        // Read anew for each request, so a test can change the server's behaviour between two
        // requests on the same link.
        switch (mode.load()) {
        case answer_range:
            if (split_.empty()) {
                send_all(fd, range_head + std::to_string(first) + "-" + std::to_string(last) + total + body);
            } else {
                // Works on a copy because the head is glued to the first segment; split_ must stay
                // clean for later requests. The segments are sent as given, whatever range was
                // asked for, so they have to add up to exactly that range.
                std::vector<std::string> segments = split_;
                segments.front() = range_head + std::to_string(first) + "-" + std::to_string(last) + total +
                                   segments.front();
                ScriptedHTTPServer::send_segments(fd, segments);
            }
            return !close_after_answer_;
        case answer_garbage:
            // A correct head and the right number of bytes, but every byte is an x: nothing looks
            // wrong until the piece is hashed.
            send_all(fd, range_head + std::to_string(first) + "-" + std::to_string(last) + total +
                             std::string(body.size(), 'x'));
            return true;
        case answer_whole:
            // Ignores the range and sends the whole file with status 200, as a server without
            // range support does.
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content_.size()) + "\r\n\r\n" + content_);
            return true;
        case answer_not_found:
            send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return true;
        case answer_busy:
            send_all(fd, "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
            return true;
        case answer_short:
            // Half of the announced body, then the false below closes the link, so the source sees
            // the end before the length is reached.
            send_all(fd, range_head + std::to_string(first) + "-" + std::to_string(last) + total +
                             body.substr(0, body.size() / 2));
            return false;
        case answer_stall:
            // A little of the body, then silence on a link kept open.
            send_all(fd, range_head + std::to_string(first) + "-" + std::to_string(last) + total + body.substr(0, 1000));
            return true;
        case answer_other_range:
            // Only the head is shifted; the body still holds the bytes asked for. A request for
            // 0-29999 is answered as 1-30000, so the source can notice the difference only by
            // comparing Content-Range with its request.
            send_all(fd, range_head + std::to_string(first + 1) + "-" + std::to_string(last + 1) + total + body);
            return true;
        case answer_redirect:
            // Switched before the redirect is sent, so the request that follows it already finds
            // the normal answer. The new path is not in files_, so it serves the same content.
            mode = answer_range;
            send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /moved.bin\r\nContent-Length: 0\r\n\r\n");
            return true;
        case answer_redirect_loop:
            // The mode stays as it is, so the request for /loop.bin is redirected again, and so on
            // until the source gives up.
            send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /loop.bin\r\nContent-Length: 0\r\n\r\n");
            return true;
        case answer_redirect_away:
            send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + redirect_target_ + "\r\nContent-Length: 0\r\n\r\n");
            return true;
        }
        // Reached only when the mode is none of the values above; the link is closed without an
        // answer.
        return false;
    }

    template <class Predicate>
    bool pump_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return stack_.pump_until(done, limit);
    }
    // Moving the fake clock does not run timers by itself; the tick afterwards lets the stack act
    // on the new time. The clock counts in milliseconds, so 11 seconds become 11000.
    void advance_seconds(std::uint32_t seconds) {
        clock_.advance(seconds * 1000);
        stack_.tick();
    }
    // Every piece verified (the last one may be checked once its writes
    // are done).
    bool all_verified() {
        return pump_until([&] { return task_->manage->is_complete(); }, std::chrono::seconds(5));
    }

    FakeClock clock_;
    HTTPClientStack stack_;
    bt_global_context_t* context_ = nullptr;
    bool saved_debug_ = false;
    TempDir dir_;
    std::unique_ptr<StorageThread> storage_ = std::make_unique<StorageThread>();
    // Must stay declared after storage_, because its initializer dereferences that pointer and
    // members are built in order of declaration.
    std::unique_ptr<PieceCache> cache_ = std::make_unique<PieceCache>(*storage_);
    std::unique_ptr<SourceTask> task_;
    // Atomic because a test changes it while the server is running and its handler may be reading
    // it.
    std::atomic<int> mode{answer_range};
    std::string content_;
    std::map<std::string, std::string> files_;  // by request path, else content_
    // The scripted server serves one connection at a time: sources that
    // fetch side by side need their links closed after each answer.
    bool close_after_answer_ = false;
    // Where answer_redirect_away sends the source; set before it asks.
    std::string redirect_target_;
    // The answer body cut into separately sent parts; empty means that head and body go out
    // together.
    std::vector<std::string> split_;
    std::unique_ptr<ScriptedHTTPServer> server_;
};

TEST_F(P2spHttpClientTest, FetchesEveryPieceOfItsFileWithRangedRequestsAndRunsDry) {
    // 100000 bytes in pieces of 32768 make four pieces: three full ones covering 98304 bytes and a
    // last one of 1696.
    serve(pattern(100000, 7), 32768);
    p2sp_http_client_t& source = add_source();
    ASSERT_TRUE(source.download_one_piece(false));
    EXPECT_EQ(p2sp_state_connecting, source.state());
    ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_finished; }));
    EXPECT_TRUE(all_verified());
    EXPECT_TRUE(task_->failed.empty());
    EXPECT_EQ(100000u, task_->counted);
    EXPECT_EQ(1, task_->ran_dry);
    EXPECT_EQ(4u, task_->completed.size());
    // One range per piece, each asked for with its own bytes of the file.
    const std::vector<std::string> requests = server_->requests();
    // Fatal on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(task_->picks.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto [offset, length] = task_->picks[i];
        // The length becomes an inclusive end: offset 32768 with length 32768 must be asked for as
        // bytes=32768-65535.
        EXPECT_NE(std::string::npos, requests[i].find("Range: bytes=" + std::to_string(offset) + "-" +
                                                      std::to_string(offset + length - 1)))
            << requests[i];
    }
    EXPECT_EQ(1, server_->connections());  // kept alive
}

TEST_F(P2spHttpClientTest, SourcesOfEveryFileOfAMultiFileTorrentCompleteItAcrossSharedPieces) {
    // mktorrent's torrent of three files whose boundaries fall inside pieces;
    // each file has its own source, as a web seed gives them.
    namespace fs = std::filesystem;
    // The order has to match the torrent's file list, since source i is attached to file i. With
    // pieces of 32768 bytes the files meet at 40000, inside the second piece, and at 90000, inside
    // the third, so each of these two pieces needs bytes from two sources.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", pattern(40000, 21)}, {"c.bin", pattern(50000, 23)}, {"sub dir/b.bin", pattern(30000, 22)}};
    const fs::path top = fs::path(dir_.path()) / "src" / "Album";
    for (const auto& [name, bytes] : files) {
        fs::create_directories((top / name).parent_path());
        write_bytes((top / name).string(), bytes);
    }
    const std::string torrent_path = dir_.file("album.torrent");
    // The -l option takes a power of two: 15 gives pieces of 32768 bytes. Error output is merged
    // into the normal output so that the assertion below can show it.
    const auto made = run_command("mktorrent -l 15 -a http://127.0.0.1:1/announce -o " + shell_quote(torrent_path) +
                                  " " + shell_quote(top.string()) + " 2>&1");
    ASSERT_EQ(0, made.status) << made.output;
    close_after_answer_ = true;
    // The keys are request paths exactly as sent. The handler does not decode them, so the space
    // in the folder name appears as %20.
    files_ = {{"/Album/a.bin", files[0].second}, {"/Album/c.bin", files[1].second},
              {"/Album/sub%20dir/b.bin", files[2].second}};
    // The task and server are built by hand here because serve() makes a one-file torrent and
    // links only the first list.
    task_ = std::make_unique<SourceTask>(read_bytes(torrent_path), dir_.path() + "/save", *storage_, *cache_);
    server_ = std::make_unique<ScriptedHTTPServer>([this](int fd, const std::string& request) {
        return answer(fd, request);
    });
    const std::vector<std::string> paths = {"/Album/a.bin", "/Album/c.bin", "/Album/sub%20dir/b.bin"};
    std::vector<p2sp_http_client_t*> sources;
    for (std::size_t i = 0; i < 3; ++i) {
        P2spClientList& list = task_->sources(i);
        list.pool = task_.get();
        auto source = boost::make_shared<p2sp_http_client_t>(list, "", "", p2sp_source_web_seed);
        source->set_url(server_->url(paths[i]), 0, 0);
        list.m_http_clients.push_back(source);
        sources.push_back(source.get());
    }
    // All three are started before the loop is pumped, so they fetch side by side and the shared
    // pieces are filled from both ends.
    for (p2sp_http_client_t* source : sources) ASSERT_TRUE(source->download_one_piece(false));
    ASSERT_TRUE(pump_until([&] {
        // The server closes every link after its answer; a source that sent
        // its next request on a link closing at that moment reads no answer
        // and asks again after its 10-second retry wait.
        const bool retry_waiting = std::any_of(sources.begin(), sources.end(), [](const p2sp_http_client_t* s) {
            return s->state() == p2sp_state_wait_rcv_timeout;
        });
        // Eleven seconds pass the ten-second wait. Without this step the fake clock would stand
        // still and a waiting source would never ask again.
        if (retry_waiting) advance_seconds(11);
        return std::all_of(sources.begin(), sources.end(),
                           [](const p2sp_http_client_t* s) { return s->state() == p2sp_state_finished; });
    })) << [&] {
        // Runs only when the assertion fails: the macro evaluates what is streamed into it in the
        // failing case alone. It lists each source's state and range, then every pick.
        std::string text;
        for (const p2sp_http_client_t* source : sources) {
            text += std::to_string(source->state()) + " " + source->status_text() + " (" +
                    std::to_string(source->range_offset) + "+" + std::to_string(source->range_length) + "); ";
        }
        for (const auto& [offset, length] : task_->picks) text += std::to_string(offset) + "+" + std::to_string(length) + " ";
        return text;
    }();
    EXPECT_TRUE(all_verified());
    EXPECT_TRUE(task_->failed.empty());
    // The sum 40000 + 50000 + 30000. A larger number would mean that a retried range was counted
    // twice.
    EXPECT_EQ(120000u, task_->counted);
}

TEST_F(P2spHttpClientTest, BytesGoOnOnlyUpToTheLastSliceBoundaryUntilTheRangeIsWhole) {
    struct case_t {
        // The file's size and piece length, the parts in which the server sends the body, and the
        // sizes the source is expected to hand over.
        std::uint32_t size, piece_length;
        std::vector<std::string> batches;
        std::vector<std::uint32_t> handed;
    };
    const std::string bytes = pattern(40000, 3);
    // First case: 10000 bytes stay below the slice boundary at 16384, so nothing is handed over
    // until the range is whole, then 20000 at once. Second case: after 20000 bytes the source
    // hands over 16384 and keeps 3616; with the next 20000 the range is whole and the remaining
    // 23616 go in one call.
    const std::vector<case_t> cases = {
        {20000, 32768, {bytes.substr(0, 10000), bytes.substr(10000, 10000)}, {20000}},
        {40000, 65536, {bytes.substr(0, 20000), bytes.substr(20000, 20000)}, {16384, 23616}},
    };
    for (const case_t& c : cases) {
        serve(bytes.substr(0, c.size), c.piece_length, c.batches);
        p2sp_http_client_t& source = add_source();
        ASSERT_TRUE(source.download_one_piece(false));
        ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_finished; })) << c.size;
        EXPECT_EQ(c.handed, task_->saved) << c.size;
        EXPECT_TRUE(all_verified()) << c.size;
        // Both are dropped before the next case. Otherwise serve() would build the new task while
        // the old one still worked in the same save folder and the old server was still running.
        server_.reset();
        task_.reset();
    }
}

TEST_F(P2spHttpClientTest, OddAnswersEndInTheirStatesAndGiveTheRangeBack) {
    struct case_t {
        answer_enum answer;
        int state;
        std::string status;
    };
    // A status that ends in a colon is followed by further text, so the statuses are compared by
    // their beginning only.
    const std::vector<case_t> cases = {
        {answer_whole, p2sp_state_stop_timeout, "error, retry stopped after 0 retries: "},
        {answer_not_found, p2sp_state_stop_timeout, "error, retry stopped after 0 retries: "},
        {answer_busy, p2sp_state_wait_peer_busy, "peer busy, retry later in 60 sec: "},
        {answer_short, p2sp_state_wait_rcv_timeout, "error, retry later in 10 sec: "},
        {answer_redirect_loop, p2sp_state_stop_error, "error, too many redirects"},
    };
    for (const case_t& c : cases) {
        serve(pattern(50000, 5), 32768);
        // Set after serve() has started the server but before the source exists, so the very first
        // request already gets this answer.
        mode = c.answer;
        p2sp_http_client_t& source = add_source();
        ASSERT_TRUE(source.download_one_piece(false));
        // A redirect passes through the error state on its way.
        ASSERT_TRUE(pump_until([&] {
            // State, transfer flag and status are awaited together, because the state alone can be
            // reached before the transfer has been wound up.
            return source.state() == c.state && !source.transferring && source.status_text().rfind(c.status, 0) == 0;
        })) << c.answer << ": " << source.state() << " " << source.status_text();
        EXPECT_FALSE(task_->given_back.empty()) << c.answer;
        EXPECT_TRUE(task_->completed.empty()) << c.answer;
        // A length of zero means that the source holds no range any more, which fits the range
        // having been given back.
        EXPECT_EQ(0u, source.range_length) << c.answer;
        server_.reset();
        task_.reset();
    }
}

TEST_F(P2spHttpClientTest, BusyAndBrokenAnswersAreAskedAgainByTheRetryTimer) {
    for (const answer_enum first : {answer_busy, answer_short}) {
        serve(pattern(50000, 9), 32768);
        mode = first;
        p2sp_http_client_t& source = add_source();
        ASSERT_TRUE(source.download_one_piece(false));
        const int waiting = first == answer_busy ? p2sp_state_wait_peer_busy : p2sp_state_wait_rcv_timeout;
        ASSERT_TRUE(pump_until([&] { return source.state() == waiting; }));
        // Counted while the source waits, so that any request made too early shows up as a larger
        // number.
        const std::size_t asked = server_->requests().size();
        mode = answer_range;
        // One second short of the wait: 59 of 60 for a busy server, 9 of 10 for a broken answer.
        // The two seconds added later make 61 and 11, just past it.
        advance_seconds(first == answer_busy ? 59 : 9);
        // The condition is never true, so this simply runs the loop for the full 100 milliseconds
        // and gives an early request the chance to reach the server.
        pump_until([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ(asked, server_->requests().size()) << first;
        advance_seconds(2);
        ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_finished; }))
            << first << ": " << source.state() << " " << source.status_text() << " " << server_->requests().size();
        EXPECT_TRUE(all_verified()) << first;
        server_.reset();
        task_.reset();
    }
}

TEST_F(P2spHttpClientTest, ASilentServerIsLeftAtTheIdleTimeOutAndAskedAgainTenSecondsLater) {
    // Replaces the 0 set by the fixture before the source opens its link, so that its link is made
    // with a time-out of 60 seconds.
    Core_Socket::set_default_idle_timeout(60);
    serve(pattern(50000, 11), 32768);
    mode = answer_stall;
    p2sp_http_client_t& source = add_source();
    ASSERT_TRUE(source.download_one_piece(false));
    ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_receiving; }));
    // Gives the 1000 bytes of the stalled answer time to arrive. The source must still be
    // receiving afterwards, as the fake clock has not moved.
    pump_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(p2sp_state_receiving, source.state());
    // One second past the time-out. Only the clock is moved here; the pumping below lets the stack
    // notice it.
    clock_.advance(61000);
    ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_wait_rcv_timeout; }));
    EXPECT_EQ(1u, source.retries());
    // Nothing reached a slice boundary: the whole range goes back.
    EXPECT_EQ(task_->picks, task_->given_back);
    EXPECT_TRUE(task_->saved.empty());
    mode = answer_range;
    advance_seconds(11);
    ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_finished; }));
    EXPECT_TRUE(all_verified());
}

TEST_F(P2spHttpClientTest, ARedirectAsksTheSameRangeAtTheNewAddress) {
    // The file is smaller than one piece, so there is a single range, 0-29999, and both requests
    // must name it.
    serve(pattern(30000, 4), 32768);
    mode = answer_redirect;
    p2sp_http_client_t& source = add_source();
    ASSERT_TRUE(source.download_one_piece(false));
    ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_finished; }));
    const std::vector<std::string> requests = server_->requests();
    // Fatal, because the checks below read the second request.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(0u, requests[1].find("GET /moved.bin "));
    EXPECT_NE(std::string::npos, requests[1].find("Range: bytes=0-29999"));
    EXPECT_EQ(server_->url("/moved.bin"), source.request_url());
    EXPECT_TRUE(all_verified());
}

// A web seed that redirects to another service of this machine, under
// another name than the one the torrent gave: nothing reaches the service
// and the source stops, whether the name is "localhost" or a name that
// resolves to a loopback address.
TEST_F(P2spHttpClientTest, ARedirectToALoopbackAddressTheTorrentDidNotNameIsRefused) {
    // Returns nothing, as the ASSERT macros require. Each run builds its own service, task and
    // server and drops the last two at the end, so the second host name starts afresh.
    const auto run = [this](const std::string& host) {
        // Would answer any request properly. A source that followed the redirect would therefore
        // leave a request in its list, which is checked below.
        ScriptedHTTPServer local_service([](int fd, const std::string&) {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
            return false;
        });
        serve(pattern(30000, 4), 32768);
        redirect_target_ = "http://" + host + ":" + std::to_string(local_service.port()) + "/moved.bin";
        mode = answer_redirect_away;
        p2sp_http_client_t& source = add_source();
        ASSERT_TRUE(source.download_one_piece(false));
        ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_stop_error && !source.transferring; }))
            << host << ": " << source.state() << " " << source.status_text();
        EXPECT_EQ("error, redirect refused", source.status_text()) << host;
        EXPECT_TRUE(local_service.requests().empty()) << host;
        EXPECT_TRUE(task_->saved.empty()) << host;
        EXPECT_FALSE(task_->given_back.empty()) << host;
        server_.reset();
        task_.reset();
    };
    run("localhost");
    // The name has to resolve to loopback while the source handles the redirect, so the whole run
    // takes place inside the callback that has the hosts file in place.
    with_hosts_file(redirecting_hosts, [&] { run("tracker.example"); });
}

TEST_F(P2spHttpClientTest, AnotherRangeThanAskedForIsNeverStored) {
    serve(pattern(30000, 6), 32768);
    mode = answer_other_range;
    p2sp_http_client_t& source = add_source();
    ASSERT_TRUE(source.download_one_piece(false));
    // The source does not give up on the first wrong range, so the test waits for the final
    // status; the last check confirms that it asked at least twice.
    ASSERT_TRUE(pump_until([&] { return source.status_text() == "not enough data, giving up"; }));
    EXPECT_EQ(p2sp_state_stop_error, source.state());
    EXPECT_TRUE(task_->saved.empty());
    EXPECT_GE(server_->requests().size(), 2u);
}

TEST_F(P2spHttpClientTest, ThreePiecesFailingOnItsDataStopTheSource) {
    // Exactly four full pieces, one more than the source may spoil, so that a piece remains which
    // it could still ask for.
    serve(pattern(4 * 32768, 8), 32768);
    mode = answer_garbage;
    p2sp_http_client_t& source = add_source();
    ASSERT_TRUE(source.download_one_piece(false));
    ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_stop_error && !source.transferring; }));
    EXPECT_EQ("shutdown connection for too many errors.", source.status_text());
    EXPECT_EQ(3u, task_->picks.size());
    std::uint32_t lacking = 0;
    // The source clears a piece from its own field when that piece fails on its data. Three are
    // gone and the fourth, never asked for, is still set.
    for (std::uint32_t p = 0; p < 4; ++p) lacking += source.pieces.get(p) ? 0 : 1;
    EXPECT_EQ(3u, lacking);
    // Once stopped, the source refuses to start again even though one piece is left, and the
    // number of picks does not grow.
    EXPECT_FALSE(source.download_one_piece(true));
    EXPECT_EQ(3u, task_->picks.size());
}

TEST_F(P2spHttpClientTest, AFullStorageCacheMakesTheSourceWaitEightSeconds) {
    serve(pattern(20000, 2), 32768);
    // Both answers are set: over the limit stops the source from starting, and not being below the
    // resume mark keeps it waiting when its time is up.
    task_->over_limit = true;
    task_->below_resume = false;
    p2sp_http_client_t& source = add_source();
    EXPECT_FALSE(source.download_one_piece(false));
    EXPECT_EQ(p2sp_state_wait_cache_flush, source.state());
    advance_seconds(8);
    EXPECT_TRUE(task_->picks.empty());  // still above the resume mark
    task_->over_limit = false;
    task_->below_resume = true;
    // The test starts the source by hand here, after the cache has been relieved, and does not
    // wait for another timer round.
    EXPECT_TRUE(source.download_one_piece(true));
    ASSERT_TRUE(pump_until([&] { return source.state() == p2sp_state_finished; }));
    EXPECT_TRUE(all_verified());
}

TEST_F(P2spHttpClientTest, OnlyWebSeedsAndVipMirrorsRunWithoutTheExtraSourceSwitches) {
    serve(pattern(20000, 1), 32768);
    // Only this switch is turned off; HTTP sources as such stay enabled.
    task_->p2sp = false;
    EXPECT_FALSE(add_source("/file.bin", p2sp_source_mirror).download_one_piece(false));
    // The list holds the sources through a base type. The cast to a reference throws if the last
    // entry is not an HTTP source, so a wrong type cannot pass unnoticed.
    EXPECT_EQ(p2sp_state_stop_error, dynamic_cast<p2sp_http_client_t&>(*task_->sources().m_http_clients.back()).state());
    EXPECT_TRUE(add_source("/file.bin", p2sp_source_web_seed).download_one_piece(false));
}

TEST_F(P2spHttpClientTest, SourcesOfTheListAreNumberedStoppedAndCounted) {
    serve(pattern(70000, 1), 32768);
    P2spClientList& list = task_->sources();
    p2sp_http_client_t& a = add_source("/file.bin", p2sp_source_mirror);
    p2sp_http_client_t& b = add_source("/file.bin", p2sp_source_web_seed);
    EXPECT_EQ(a.number + 1, b.number);
    // Sources draw their numbers from this same counter, so the next number follows the last
    // source added.
    EXPECT_EQ(next_peer_serial(), b.number + 1);
    // Linked: the pieces wholly inside the file; unlinked: none.
    EXPECT_EQ(3u, a.pieces.size());
    P2spClientList unlinked(&task_->file());
    p2sp_http_client_t loose(unlinked, "", "", p2sp_source_mirror);
    EXPECT_EQ(0u, loose.pieces.size());

    a.offer_to_connect_round();
    std::uint32_t active = 0, candidates = 0;
    // Starts as true so that the false expected below proves that the call wrote it. It turns true
    // again once the web seed has been offered its round.
    bool priority = true;
    list.count_http_sources(active, candidates, priority);
    EXPECT_EQ(1u, active);
    EXPECT_EQ(1u, candidates);
    EXPECT_FALSE(priority);
    b.offer_to_connect_round();
    list.count_http_sources(active, candidates, priority);
    EXPECT_TRUE(priority);

    ASSERT_TRUE(a.download_one_piece(false));
    const auto range = std::make_pair(a.range_offset, a.range_length);
    // Overlap is not enough: a range one byte longer leaves the source connecting. The next call
    // passes the identical offset and length, which stops it as a duplicate and gives the range
    // back.
    list.cancel_range(range.first, range.second + 1);  // only overlapping
    EXPECT_EQ(p2sp_state_connecting, a.state());
    list.cancel_range(range.first, range.second);
    EXPECT_EQ(p2sp_state_stop_duplicate, a.state());
    EXPECT_EQ(range, task_->given_back.back());
    list.stop_all();
    EXPECT_EQ(p2sp_state_stop_by_user, b.state());
    // Destroys the sources, since the list owned them; the references a and b must not be used
    // after this.
    list.destroy_all();
    EXPECT_TRUE(list.m_http_clients.empty());
}

TEST_F(P2spHttpClientTest, FamilyClientsNewerThanOneFiveAndVipMirrorsGetScrambledPaths) {
    serve(pattern(1000, 1), 32768);
    struct case_t {
        p2sp_source_kind_enum kind;
        std::uint16_t major, minor;
        bool scrambled;
    };
    // For a share user the major number is compared before the minor: 1.6 counts as newer than
    // 1.5, and so does 2.0 although its minor number is 0. For the other kinds the version plays
    // no part: a VIP mirror is scrambled at 0.0, a mirror or web seed not even at 9.9.
    const std::vector<case_t> cases = {
        {p2sp_source_share_user, 1, 6, true},  {p2sp_source_share_user, 1, 5, false},
        {p2sp_source_share_user, 2, 0, true},  {p2sp_source_vip_mirror, 0, 0, true},
        {p2sp_source_mirror, 9, 9, false},     {p2sp_source_web_seed, 9, 9, false},
    };
    const std::string url = "http://127.0.0.1:1/dir/file.bin?x=1";
    for (const case_t& c : cases) {
        p2sp_http_client_t source(task_->sources(), "Quillmar 1.09", "t", c.kind);
        source.set_url(url, c.major, c.minor);
        // The plain address stays available through url(); only request_url() differs for the
        // scrambled kinds.
        EXPECT_EQ(url, source.url());
        EXPECT_EQ(c.scrambled, source.request_url() != url) << c.kind << " " << c.major << "." << c.minor;
        // Scheme, host and port must come through unchanged in every case, otherwise the request
        // would go to another server; only what follows them may differ.
        EXPECT_EQ(0u, source.request_url().rfind("http://127.0.0.1:1/", 0));
    }
}

}  // namespace
