// A task takes its metadata from a .torrent file or from bytes in memory.
#include "core/bittorrent/files/file_entry.h"
#include "core/bittorrent/storage/storage.h"
#include "core/bittorrent/task/task_load_ahead.h"
#include "core/common/bencode.h"
#include "core/common/digest.h"
#include "core/common/time_helpers.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"

#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
using Core_Common::bencode_dict;
using Core_Common::bencode_int;
using Core_Common::bencode_string;

// A one-piece single-file torrent with extra keys outside and inside "info";
// a key given an empty value is left out.
std::string hand_torrent(std::map<std::string, std::string> outer, std::map<std::string, std::string> info_keys = {}) {
    // The 1000 bytes fit in one piece of 16384, so "pieces" holds a single 20-byte hash. Its
    // filler matches no data: the loads here look at its length, not at any content.
    std::map<std::string, std::string> info{{"name", bencode_string("a.bin")},
                                            {"length", bencode_int(1000)},
                                            {"piece length", bencode_int(16384)},
                                            {"pieces", bencode_string(std::string(20, 'x'))}};
    for (const auto& [k, v] : info_keys) {
        if (v.empty()) {
            // An empty value can stand for removal because no bencoded value is empty: even an
            // empty string is written as "0:".
            info.erase(k);
        } else {
            info[k] = v;
        }
    }
    // Set last, so an "info" passed in `outer` would be replaced. The sorted map also gives the
    // keys in the order bencode asks of a dictionary.
    outer["info"] = bencode_dict(info);
    return bencode_dict(outer);
}

class TaskTorrentTest : public BitTorrentTaskTest {
protected:
    // Call it on a task that has loaded nothing yet: a second load on the same task keeps the
    // descriptive fields of the first.
    bool load_bytes(const std::string& bytes) {
        task().set_torrent_content(bytes);
        return task().load_torrent();
    }
};

TEST_F(TaskTorrentTest, ARealTorrentFileGivesHashFilesTrackersAndCreator) {
    // The 70005 bytes fill two pieces of 32768 (65536) and reach into a third. The comment carries
    // a bare line feed so that its conversion to a CR LF pair can be seen below.
    const std::string torrent = make_torrent({{"a.bin", std::string(70000, 'a')}, {"d/b.bin", std::string(5, 'b')}},
                                             "content", "-c " + shell_quote("line1\nline2"));
    ASSERT_TRUE(load(torrent));

    const std::string bytes = read_bytes(torrent);
    Core_Common::bencode_tree_t tree;
    ASSERT_TRUE(tree.parse(bytes.data(), bytes.size()));
    std::uint8_t digest[20];
    // The info hash is the SHA-1 of the info dictionary's bytes exactly as they stand in the file,
    // so the expected value is taken over that span and not over a dictionary encoded again.
    Core_Common::sha1_digest(bytes.data() + tree.info_start(), tree.info_length(), digest, false);
    EXPECT_EQ(0, std::memcmp(digest, task().info_hash().data(), 20));
    // The metadata the task keeps is the info dictionary alone, without the outer keys such as the
    // tracker address.
    EXPECT_EQ(tree.info_length(), task().metadata().size());

    EXPECT_EQ(2u, pieces().storage().file_count());
    EXPECT_EQ(3u, pieces().piece_count());  // 70005 bytes in 32 KiB pieces
    EXPECT_EQ(L"line1\r\nline2", task().comment());
    EXPECT_NE(std::string::npos, task().created_by().find("mktorrent"));
    EXPECT_TRUE(task().torrent_loaded());
    EXPECT_EQ(task_error_none, task().error_code());
    EXPECT_EQ((call_list{"tracker import http://127.0.0.1:1/announce", "webseed import 0"}), parts_.take());
    ASSERT_EQ(1u, texts(event_torrent_load).size());
    EXPECT_NE(std::wstring::npos, texts(event_torrent_load)[0].find(L"FILE_NAME=t1.torrent|"));
}

TEST_F(TaskTorrentTest, FailuresSetTheirErrorCodeAndEvent) {
    const std::wstring limit_file = dir_.wfile("big.torrent");
    struct case_t {
        const char* what;
        std::string content;           // used when no file size is given
        std::uint64_t file_size = 0;   // a file of this many bytes instead
        int error;
    };
    // The size limit is exclusive: 5 * 1048576 = 5242880 bytes are refused unread, while 5242879
    // get as far as the decoder. Of the hand-made torrents each spoils one key, so that the error
    // code can be tied to it; 21 bytes of "pieces" are no whole number of 20-byte hashes.
    const std::vector<case_t> cases = {
        {"file of 5 MiB", "", 5242880, task_error_torrent_too_large},
        {"one byte less is read (and fails to parse)", "", 5242879, task_error_torrent_decode},
        {"not bencode", "x", 0, task_error_torrent_decode},
        {"no info dictionary", bencode_dict({{"a", bencode_int(1)}}), 0, task_error_info_hash},
        {"no name", hand_torrent({}, {{"name", ""}}), 0, task_error_layout},
        {"no pieces", hand_torrent({}, {{"pieces", ""}}), 0, task_error_no_pieces},
        {"no piece length", hand_torrent({}, {{"piece length", ""}}), 0, task_error_piece_length},
        {"pieces of the wrong length", hand_torrent({}, {{"pieces", bencode_string(std::string(21, 'x'))}}), 0,
         task_error_piece_length},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        make_task();
        // A new task starts a new event log, so the count of events already seen goes back to the
        // log's beginning; a count left from the task before could hide the failure event.
        seen_events_ = 0;
        if (c.file_size) {
            write_bytes(dir_.file("big.torrent"), "");
            // resize_file needs an existing file, hence the empty write before it. It extends the
            // file with zero bytes, which spares building 5 MiB in memory and gives the decoder
            // something that is not bencode.
            std::filesystem::resize_file(std::filesystem::path(dir_.file("big.torrent")), c.file_size);
            task().set_torrent_path(limit_file);
        } else {
            task().set_torrent_content(c.content);
        }
        EXPECT_FALSE(task().load_torrent());
        EXPECT_EQ(c.error, task().error_code());
        const std::vector<int> events = new_events();
        EXPECT_EQ(1, std::count(events.begin(), events.end(), int(event_torrent_load_failed)));
        EXPECT_FALSE(task().torrent_loaded());
        // Checked in both directions: the decode line must be there for a decode error and absent
        // for every other failure.
        EXPECT_EQ(c.error == task_error_torrent_decode, has_line(L"torrent file decode failed."));
    }

    // Neither path nor content: the event, but the error code stays.
    make_task();
    // A value put in beforehand shows that the load leaves the code alone; with the initial value,
    // a load that reset it would go unnoticed.
    task().set_error_code(task_error_torrent_unreadable);
    EXPECT_FALSE(task().load_torrent());
    EXPECT_EQ(task_error_torrent_unreadable, task().error_code());
    EXPECT_TRUE(has_line(L"torrent file decode failed: need set file path or file content."));
}

TEST_F(TaskTorrentTest, TheEncodingKeyChoosesTheCodePage) {
    // Names are matched with their case: "GBK" gives 936, "gbk" is not recognised and falls back
    // to 65001. The fallback has the same page number as a recognised "UTF-8", so the decided flag
    // is what tells the two apart.
    const std::vector<std::tuple<std::string, int, bool>> cases = {
        {"GBK", 936, true},    {"Big5", 950, true},  {"Shift_JIS", 932, true}, {"KOI8-R", 20866, true},
        {"UTF-8", 65001, true}, {"UTF8", 65001, true}, {"utf-8", 65001, false}, {"gbk", 65001, false},
    };
    for (const auto& [encoding, page, decided] : cases) {
        SCOPED_TRACE(encoding);
        make_task();
        ASSERT_TRUE(load_bytes(hand_torrent({{"encoding", bencode_string(encoding)}})));
        EXPECT_EQ(page, task().code_page());
        EXPECT_EQ(decided, task().code_page_decided());
    }
    // A UTF-8 name decides whatever the encoding says.
    make_task();
    ASSERT_TRUE(load_bytes(hand_torrent({{"encoding", bencode_string("GBK")}},
                                        {{"name.utf-8", bencode_string("a.bin")}})));
    EXPECT_EQ(65001, task().code_page());
    EXPECT_TRUE(task().code_page_decided());
}

TEST_F(TaskTorrentTest, DescriptiveFieldsAndThePrivateFlag) {
    // "publisher" stands both outside and inside "info", and the inner one must win. The private
    // value 7 shows that the flag need not be 1 to count.
    ASSERT_TRUE(load_bytes(hand_torrent(
        {{"publisher", bencode_string("outer")},
         {"publisher-url", bencode_string("http://outer.example/")},
         {"creation date", bencode_int(0)},
         {"comment", bencode_string("a\nb\r\nc")}},
        {{"publisher", bencode_string("inner")}, {"private", bencode_int(7)}})));
    EXPECT_EQ(L"inner", task().publisher());
    EXPECT_TRUE(task().publisher_embedded());
    EXPECT_EQ("", task().publisher_url());  // the embedded road has no URL
    // A creation date of 0 is a date, the start of the Unix epoch, and is not taken for a missing
    // key.
    EXPECT_EQ(Core_Common::from_unix_seconds(0), task().torrent_creation_date());
    // A lone line feed becomes CR LF, while a pair already there is kept as it is and gains no
    // second CR.
    EXPECT_EQ(L"a\r\nb\r\nc", task().comment());
    EXPECT_TRUE(task().is_private());
    const task_options_t& options = task().options();
    EXPECT_FALSE(options.peer_info_exchange_enabled || options.enable_dht_always || options.enable_http_ftp ||
                 options.enable_emule || options.enable_anonymous);

    make_task();
    // The option is set before the load, because the load of a private torrent is what switches
    // such options off; here "private" is present but 0, so it must survive.
    change_options([&](task_options_t& options) { options.enable_anonymous = true; });
    ASSERT_TRUE(load_bytes(hand_torrent({{"publisher", bencode_string("outer")},
                                         {"publisher-url", bencode_string("http://outer.example/x")}},
                                        {{"private", bencode_int(0)}})));
    EXPECT_EQ(L"outer", task().publisher());
    EXPECT_FALSE(task().publisher_embedded());
    EXPECT_EQ("http://outer.example/x", task().publisher_url());
    EXPECT_FALSE(task().is_private());
    EXPECT_TRUE(task().options().enable_anonymous && task().options().enable_dht_always &&
                task().options().peer_info_exchange_enabled);

    make_task();
    // A "publisher-url" inside "info" is enough to make the publisher embedded, even with no
    // publisher name and a URL that has nothing after its scheme.
    ASSERT_TRUE(load_bytes(hand_torrent({}, {{"publisher-url", bencode_string("http://")}})));
    EXPECT_TRUE(task().publisher_embedded());
    EXPECT_EQ("", task().publisher_url());
}

// A load from the torrent decoded and laid out ahead, on a thread of its
// own, leaves the task, its log, its events and its parts as the load of
// the same bytes does, and the entries are the ones laid out ahead. What was
// not prepared (bytes that do not decode, a layout that was refused) is
// loaded from the bytes, failing as they fail.
TEST_F(TaskTorrentTest, ALoadFromWhatWasPreparedAheadEndsAsTheLoadOfTheBytes) {
    struct outcome_t {
        bool loaded = false;
        int error = 0;
        std::vector<std::pair<int, std::wstring>> events;
        call_list parts;
        std::string info_hash;
        std::vector<std::wstring> paths;
        std::uint32_t piece_count = 0;
        std::wstring comment;
        int code_page = 0;
        // The defaulted comparison covers every field, so a field added to the struct is compared
        // without further work, provided the lambda below fills it.
        bool operator==(const outcome_t&) const = default;
    };
    // The load runs while the argument is evaluated, so the task is read after it has ended.
    // Taking the parts' calls also empties their list; call this once per load, before the next
    // make_task() replaces the task.
    const auto outcome = [this](bool loaded) {
        outcome_t o;
        o.loaded = loaded;
        o.error = task().error_code();
        for (const auto& e : task().event_log().events()) o.events.emplace_back(e.code, e.text);
        o.parts = parts_.take();
        o.info_hash = task().info_hash().to_hex();
        for (std::size_t i = 0; i < pieces().storage().file_count(); ++i)
            o.paths.push_back(pieces().storage().file(i).relative_path());
        o.piece_count = pieces().piece_count();
        o.comment = task().comment();
        o.code_page = task().code_page();
        return o;
    };
    struct case_t {
        const char* what;
        std::string bytes;
    };
    // The comment bytes D6 D0 are valid GBK but not valid UTF-8, and the work ahead is started
    // with the UTF-8 page: this case fails if the torrent's own encoding key is not honoured
    // there. The last three cases are loads that fail.
    const case_t cases[] = {
        {"a real torrent of files in folders",
         read_bytes(make_torrent({{"a.bin", std::string(70000, 'a')}, {"d/b.bin", "bb"}, {"d/e/c.bin", "c"}}))},
        {"a torrent naming its code page", hand_torrent({{"encoding", bencode_string("GBK")},
                                                         {"comment", bencode_string("\xD6\xD0")}})},
        {"a torrent without a name", hand_torrent({}, {{"name", ""}})},
        {"a torrent without an info dictionary", bencode_dict({{"a", bencode_int(1)}})},
        {"no bencode", "x"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        make_task();
        parts_.take();
        const outcome_t from_bytes = outcome(load_bytes(c.bytes));

        make_task();
        parts_.take();
        // The bytes are handed over as well, since the load falls back on them when nothing usable
        // was prepared.
        task().set_torrent_content(c.bytes);
        Core_BitTorrent::loaded_torrent_t ahead;
        std::thread([&] {
            auto tree = std::make_shared<Core_Common::bencode_tree_t>();
            // Bytes that do not parse go on as a null tree, so load_torrent_ahead() is also run
            // with nothing to lay out.
            if (!tree->parse(c.bytes.data(), c.bytes.size())) tree.reset();
            ahead = load_torrent_ahead(std::move(tree), static_cast<int>(Core_Common::code_page_utf8));
        }).join();
        // The addresses are noted before the load takes over the layout. They are compared later
        // as plain addresses, which shows that the entries were handed over and not rebuilt.
        std::vector<const CFileEntry*> laid_out;
        for (std::size_t i = 0; ahead.layout && i < ahead.layout->file_count(); ++i)
            laid_out.push_back(&ahead.layout->file(i));
        const outcome_t taken_over = outcome(task().load_torrent_from(ahead));

        EXPECT_TRUE(taken_over == from_bytes);
        // Already covered by the whole comparison above; repeated by field so that a failure shows
        // which part differs.
        EXPECT_EQ(taken_over.events, from_bytes.events);
        EXPECT_EQ(taken_over.parts, from_bytes.parts);
        EXPECT_EQ(taken_over.paths, from_bytes.paths);
        // A layout exists ahead exactly when the bytes load. Stopping here on a mismatch keeps the
        // loop below from asking a failed load for its files.
        ASSERT_EQ(laid_out.empty(), !from_bytes.loaded);
        for (std::size_t i = 0; i < laid_out.size(); ++i) EXPECT_EQ(laid_out[i], &pieces().storage().file(i)) << i;
    }
}

TEST_F(TaskTorrentTest, ALaterLoadTakesOnlyThePieceDataAndAMissingCreator) {
    const std::string path = dir_.file("edit.torrent");
    write_bytes(path, hand_torrent({{"comment", bencode_string("first")}}));
    task().set_torrent_path(Core_Common::utf8_to_wide(path));
    ASSERT_TRUE(task().load_torrent());
    EXPECT_EQ(L"first", task().comment());
    parts_.take();

    // The same task loads the same path again. The comment was set by the first load and stays;
    // the creator was still empty, so the new one is taken.
    write_bytes(path, hand_torrent({{"comment", bencode_string("edited")}, {"created by", bencode_string("tool")}}));
    ASSERT_TRUE(task().load_torrent());
    EXPECT_EQ(L"first", task().comment());
    EXPECT_EQ("tool", task().created_by());
    EXPECT_TRUE(parts_.take("tracker").empty());  // trackers are not imported again

    // The piece data is still checked.
    write_bytes(path, hand_torrent({}, {{"pieces", bencode_string(std::string(40, 'x'))}}));
    // 40 bytes are two whole hashes, but 1000 bytes of data make one piece: the count is checked
    // against the layout, not just the multiple of 20.
    EXPECT_FALSE(task().load_torrent());
    EXPECT_EQ(task_error_piece_length, task().error_code());
}

}  // namespace
}  // namespace qv_test
