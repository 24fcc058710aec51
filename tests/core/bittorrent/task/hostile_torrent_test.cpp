// Torrents built to harm: names and paths that climb out of the save folder,
// keys outside the info dictionary posing as its fields, piece lengths the
// piece table cannot work with, torrents too large to lay out, and a task
// that logs without end. Each runs through a real task over real files in a
// folder tree; nothing outside the save folder may appear or change.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/base/task_event_log.h"
#include "core/bittorrent/interface_bittorrent.h"
#include "core/bittorrent/task/task_peer_pool.h"
#include "core/common/bencode.h"
#include "core/common/digest.h"
#include "core/common/string_utils.h"
#include "tests/core/bittorrent/hashed_torrent.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/core/network/wire_stack.h"
#include "tests/support/file_contents.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
using Core_Common::bencode_dict;
using Core_Common::bencode_int;
using Core_Common::bencode_list;
using Core_Common::bencode_string;
namespace fs = std::filesystem;

// Control characters written as escapes, for a readable trace.
std::string shown(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n') out += "\\n";
        else if (ch == '\r') out += "\\r";
        else if (ch == '\t') out += "\\t";
        else out += ch;
    }
    return out;
}

// A file's contents as the tree snapshots keep them: short enough to read
// in a failure.
std::string fingerprint(const std::string& bytes) {
    std::uint8_t digest[20];
    Core_Common::sha1_digest(bytes.data(), bytes.size(), digest, false);
    std::string hex;
    Core_Common::hex_encode(hex, std::string(reinterpret_cast<const char*>(digest), 8), false);
    return std::to_string(bytes.size()) + " bytes " + hex;
}

struct hostile_file_t {
    std::vector<std::string> path;
    std::string bytes;
};

// The info dictionary of a multi-file torrent (one file and no path: a
// single-file torrent) over the given contents, with real piece digests.
std::string info_dict(const std::string& name, const std::vector<hostile_file_t>& files,
                      std::int64_t piece_length = 32768) {
    std::string stream;
    for (const auto& f : files) stream += f.bytes;
    std::map<std::string, std::string> info{{"name", bencode_string(name)},
                                            {"piece length", bencode_int(piece_length)}};
    info["pieces"] = bencode_string(
        piece_length > 0 && piece_length <= (1 << 30) ? piece_digests(stream, static_cast<std::uint32_t>(piece_length))
                                                      : std::string(20, 'x'));
    if (files.size() == 1 && files[0].path.empty()) {
        info["length"] = bencode_int(static_cast<std::int64_t>(files[0].bytes.size()));
    } else {
        std::vector<std::string> list;
        for (const auto& f : files) {
            list.push_back(bencode_dict({{"length", bencode_int(static_cast<std::int64_t>(f.bytes.size()))},
                                         {"path", bencode_strings(f.path)}}));
        }
        info["files"] = bencode_list(list);
    }
    return bencode_dict(info);
}

// Tasks of the BitTorrent module as the application makes them (every part
// real: storage thread, piece cache, peer pool, tracker), saving into
// tree/save beside a file and a folder that must stay as they are.
class HostileTorrentTest : public ::testing::Test {
protected:
    HostileTorrentTest() {
        bittorrent_.do_initialize();
        global_context()->disk.buffered_io = true;
        global_context()->disk.cache_min_mib = 6;  // as the application sets it
        bittorrent_.do_start();
        saved_debug_ = Core_Common::core_debug_enabled.load();
        Core_Common::core_debug_enabled = true;  // as in every run of the program
        set_event_text_function([](int code) -> std::wstring { return code <= 2 ? L"${CONTENT}" : L""; });
        fs::create_directories(tree() / "save");
        fs::create_directories(tree() / "other");
        write_bytes(tree() / "victim.bin", "victim");
        write_bytes(tree() / "other" / "keep.bin", "keep");
    }
    ~HostileTorrentTest() override {
        stop_task();
        owner_.reset();
        bittorrent_.do_prepare_stop();  // the module stops only from its stopping state
        bittorrent_.do_stop();
        bittorrent_.do_uninitialize();
        stack_.shutdown();
        set_event_text_function({});
        Core_Common::core_debug_enabled = saved_debug_;
    }

    fs::path tree() const { return fs::path(dir_.file("tree")); }
    fs::path save() const { return tree() / "save"; }

    // Every file and folder of the tree outside the save folder, with the
    // files' fingerprints.
    std::map<std::string, std::string> outside() const {
        std::map<std::string, std::string> seen;
        for (auto it = fs::recursive_directory_iterator(tree()); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == save()) {
                it.disable_recursion_pending();
                continue;
            }
            const std::string rel = fs::relative(it->path(), tree()).string();
            seen[rel] = it->is_regular_file() ? fingerprint(read_bytes(it->path())) : std::string("<folder>");
        }
        return seen;
    }
    // Everything below the save folder, as above.
    std::map<std::string, std::string> inside() const {
        std::map<std::string, std::string> seen;
        for (const auto& e : fs::recursive_directory_iterator(save())) {
            seen[fs::relative(e.path(), save()).string()] =
                e.is_regular_file() ? fingerprint(read_bytes(e.path())) : "<folder>";
        }
        return seen;
    }
    void empty_save_folder() {
        fs::remove_all(save());
        fs::create_directories(save());
    }

    BitTorrentTaskImpl& task() { return dynamic_cast<BitTorrentTaskImpl&>(*owner_->engine()); }
    PieceManageData& pieces() { return task().piece_manage().data(); }
    std::vector<int> event_codes() {
        std::vector<int> codes;
        for (const auto& e : task().event_log().events()) {
            if (e.code > event_debug_error) codes.push_back(e.code);
        }
        return codes;
    }
    int last_event() {
        const std::vector<int> codes = event_codes();
        return codes.empty() ? -1 : codes.back();
    }
    template <class Predicate>
    bool pump_until(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return stack_.pump_until_advancing(clock_, done, limit);
    }
    void stop_task() {
        if (!owner_ || !owner_->engine() || task().state() == task_state_stop) return;
        owner_->stop();
        EXPECT_TRUE(pump_until([&] { return task().state() == task_state_stop; }));
    }
    // A fresh task with no torrent yet.
    void new_task() {
        stop_task();
        owner_ = std::make_unique<RecordingOwner>();
        owner_->create_task();
    }

    // A fresh task given the torrent, saving into tree/save under the
    // torrent's own name as the application does; when it loads, it is
    // started, handed every piece of `stream` as a peer would hand it, and
    // stopped again. The result of the load.
    bool run(const std::string& torrent, const std::string& stream) {
        new_task();
        const std::string path = dir_.file("hostile.torrent");
        write_bytes(path, torrent);
        owner_->set_torrent_path(Core_Common::utf8_to_wide(path));
        owner_->set_detail_file_path(dir_.wfile("hostile.xml"));
        fs::remove(dir_.file("hostile.xml"));
        owner_->set_save_path({save().wstring(), L"placeholder", false});
        if (!owner_->load_torrent()) return false;
        task_info_t info;
        task().get_task_info(info);
        owner_->set_save_path({save().wstring(), info.torrent_name, false});
        EXPECT_NE(dynamic_cast<TaskPeerPool*>(task().peer_pool()), nullptr) << "the module's own parts";
        owner_->start();
        if (pump_until([&] { return task().state() == task_state_run; })) {
            PieceManageData& d = pieces();
            for (std::uint32_t p = 0; p < d.piece_count(); ++p) {
                const auto piece = static_cast<std::int32_t>(p);
                if (!d.has_piece(piece) || !d.mark_range_requested(piece, 0, d.piece_size(piece), false)) continue;
                for (std::uint32_t at = 0; at < d.piece_size(piece); at += 16384) {
                    const std::uint32_t length = std::min<std::uint32_t>(16384, d.piece_size(piece) - at);
                    bool still = false;
                    task().piece_manage().save_block(9, piece, at, length, stream.data() + d.piece_offset(piece) + at,
                                                     0, still);
                }
            }
            pump_until([&] { return task().piece_manage().is_complete(); });
        }
        stop_task();
        return true;
    }

    FakeClock clock_;
    WireStack stack_;
    InterfaceBitTorrent bittorrent_;
    TempDir dir_;
    std::unique_ptr<RecordingOwner> owner_;
    bool saved_debug_ = false;
};

TEST_F(HostileTorrentTest, NamesAndPathsThatClimbOutStayInsideTheSaveFolder) {
    const std::string a = random_content(40000);
    const std::string b = random_content(30000);
    struct case_t {
        std::string name;
        std::vector<std::vector<std::string>> paths;  // empty: a single-file torrent
        bool loads;
    };
    const std::vector<case_t> cases = {
        {" .. ", {{"victim.bin"}, {"other", "keep.bin"}}, false},
        {"..\t", {{"victim.bin"}, {"other", "keep.bin"}}, false},
        {"\n..", {{"victim.bin"}, {"other", "keep.bin"}}, false},
        {"\r\n.. \r\n", {{"victim.bin"}, {"other", "keep.bin"}}, false},
        {" . ", {{"victim.bin"}, {"other", "keep.bin"}}, false},
        {" ", {{"victim.bin"}, {"other", "keep.bin"}}, false},
        {" .. ", {}, false},
        {"..\t", {}, false},
        {"\n..", {}, false},
        {" ", {}, false},
        {" . ", {}, false},
        // Elements of the paths are never trimmed: blanks around dots make
        // names of their own, and bare dots are dropped.
        {"content", {{" .. ", "victim.bin"}, {"..", "..", "other", "keep.bin"}}, true},
        {"content", {{"..\t"}, {"\n..", ".", "keep.bin"}}, true},
        {" content ", {{"a.bin"}, {"b.bin"}}, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE("name \"" + shown(c.name) + "\", " + std::to_string(c.paths.size()) + " paths");
        std::vector<hostile_file_t> files;
        if (c.paths.empty()) {
            files.push_back({{}, a});
        } else {
            files.push_back({c.paths[0], a});
            files.push_back({c.paths[1], b});
        }
        const auto before = outside();
        empty_save_folder();

        const bool loaded = run(bencode_dict({{"info", info_dict(c.name, files)}}), a + (c.paths.empty() ? "" : b));

        EXPECT_EQ(outside(), before);
        EXPECT_EQ(loaded, c.loads);
        if (!loaded) {
            EXPECT_EQ(task().error_code(), task_error_layout);
            EXPECT_TRUE(inside().empty());
            continue;
        }
        // The data arrived, all of it below the save folder.
        EXPECT_TRUE(task().piece_manage().is_complete());
        std::multiset<std::string> prints;
        for (const auto& [rel, print] : inside()) {
            if (print != "<folder>") prints.insert(print);
        }
        EXPECT_EQ(prints, (std::multiset<std::string>{fingerprint(a), fingerprint(b)}));
    }
}

TEST_F(HostileTorrentTest, KeysOutsideTheInfoDictionaryCannotPoseAsItsFields) {
    // A torrent anyone would recognise by its hash, wrapped again with
    // top-level keys whose "-" makes them read like the info dictionary's
    // own name, file paths and an added file, before and after "info".
    const std::string a = random_content(40000);
    const std::string b = random_content(30000);
    const std::string info = info_dict("content", {{{"a.bin"}, a}, {{"b.bin"}, b}});
    Core_Common::sha1_hash_t hash;
    Core_Common::sha1_digest(info.data(), info.size(), hash.data(), false);
    const std::string posing = bencode_dict({{"info", info},
                                             {"info-name", bencode_string("other")},
                                             {"info-files-0-path-0", bencode_string("victim.bin")},
                                             {"info-files-1-length", bencode_int(6)},
                                             {"info-files-2-path-0", bencode_string("keep.bin")},
                                             {"info-files-2-length", bencode_int(4)},
                                             {"info-piece length", bencode_int(16384)}});
    // The same keys placed before "info" (bencode readers meet them first).
    std::string before_info = posing;
    const std::size_t at = before_info.find("4:info");
    const std::string info_item = "4:info" + info;
    before_info.erase(at, info_item.size());
    before_info.insert(before_info.size() - 1, info_item);

    for (const std::string& torrent : {posing, before_info}) {
        const auto before = outside();
        empty_save_folder();
        ASSERT_TRUE(run(torrent, a + b));
        EXPECT_EQ(task().info_hash(), hash);
        EXPECT_EQ(pieces().storage().name(), L"content");
        ASSERT_EQ(pieces().storage().file_count(), 2u);
        EXPECT_EQ(pieces().piece_length(), 32768u);
        EXPECT_TRUE(task().piece_manage().is_complete());
        EXPECT_EQ(inside(), (std::map<std::string, std::string>{
                                {"content", "<folder>"},
                                {"content/a.bin", fingerprint(a)},
                                {"content/b.bin", fingerprint(b)}}));
        EXPECT_EQ(outside(), before);
    }
}

TEST_F(HostileTorrentTest, PieceLengthsThePieceTableCannotHoldRefuseTheTorrent) {
    const std::string a = random_content(100000);
    struct case_t {
        std::int64_t piece_length;
        std::uint64_t claimed_size;  // 0: the content's own size
        bool loads;
    };
    const std::vector<case_t> cases = {
        {0, 0, false},
        {(std::int64_t{1} << 30) + 1, 0, false},
        {std::int64_t{1} << 31, 0, false},
        // Lengths that a 32-bit field would cut to 0 or to 16 KiB, on a
        // torrent of more than 4 GiB.
        {std::int64_t{1} << 32, std::uint64_t{5} << 30, false},
        {(std::int64_t{1} << 32) + 16384, std::uint64_t{5} << 30, false},
        {-16384, 0, false},
        // Sane but not a power of two: kept, and the data verifies.
        {49152, 0, true},
        {81920, 0, true},
        {40000, 0, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE("piece length " + std::to_string(c.piece_length));
        std::string info = info_dict("one.bin", {{{}, a}}, c.piece_length);
        if (c.claimed_size) {
            // A large single file whose digests count matches the length.
            std::map<std::string, std::string> fields{
                {"name", bencode_string("one.bin")},
                {"length", bencode_int(static_cast<std::int64_t>(c.claimed_size))},
                {"piece length", bencode_int(c.piece_length)},
                {"pieces", bencode_string(std::string(
                               20 * ((c.claimed_size + static_cast<std::uint64_t>(c.piece_length) - 1) /
                                     static_cast<std::uint64_t>(c.piece_length)),
                               'x'))}};
            info = bencode_dict(fields);
        }
        const auto before = outside();
        empty_save_folder();
        EXPECT_EQ(run(bencode_dict({{"info", info}}), a), c.loads);
        EXPECT_EQ(outside(), before);
        if (c.loads) {
            EXPECT_EQ(task().error_code(), task_error_none);
            EXPECT_TRUE(task().piece_manage().is_complete());
            EXPECT_EQ(read_bytes(save() / "one.bin"), a);
        } else {
            EXPECT_EQ(task().error_code(), task_error_piece_length);
            EXPECT_EQ(last_event(), event_torrent_load_failed);
        }
    }
}

TEST_F(HostileTorrentTest, TorrentsInMemoryAndLayoutsHaveTheirLimits) {
    const std::string a = random_content(1000);
    const std::string torrent = bencode_dict({{"info", info_dict("one.bin", {{{}, a}})}});
    // Bytes after the torrent's value are ignored by the reader; the limit
    // counts them as it does for a file.
    for (const auto& [size, loads] : {std::pair<std::size_t, bool>{5242880, false}, {5242879, true}}) {
        new_task();
        task().set_torrent_content(torrent + std::string(size - torrent.size(), ' '));
        EXPECT_EQ(task().load_torrent(), loads) << size;
        EXPECT_EQ(task().error_code(), loads ? task_error_none : task_error_torrent_too_large);
        if (!loads) {
            EXPECT_EQ(last_event(), event_torrent_load_failed);
        }
    }

    // File lists: one file more than a task lays out, and one path element
    // more, are refused as layouts; the limits themselves still load.
    const auto many_files = [](std::size_t n, std::size_t depth) {
        std::vector<std::string> list;
        const std::string entry_tail = "4:pathl" + [&] {
            std::string parts;
            for (std::size_t j = 1; j < depth; ++j) parts += "1:d";
            return parts;
        }();
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = std::to_string(i);
            list.push_back("d6:lengthi0e" + entry_tail + bencode_string(name) + "ee");
        }
        std::map<std::string, std::string> info{{"name", bencode_string("many")},
                                                {"files", bencode_list(list)},
                                                {"piece length", bencode_int(16384)},
                                                {"pieces", bencode_string(std::string(20, 'x'))}};
        return bencode_dict({{"info", bencode_dict(info)}});
    };
    struct case_t {
        std::size_t files, depth;
        bool loads;
    };
    for (const case_t& c : {case_t{std::size_t{100000} + 1, 1, false}, case_t{1000, 1, true},
                            case_t{2, std::size_t{256} + 1, false},
                            case_t{2, std::size_t{256}, true}}) {
        SCOPED_TRACE(std::to_string(c.files) + " files of depth " + std::to_string(c.depth));
        new_task();
        task().set_torrent_content(many_files(c.files, c.depth));
        EXPECT_EQ(task().load_torrent(), c.loads);
        EXPECT_EQ(task().error_code(), c.loads ? task_error_none : task_error_layout);
        if (c.loads) {
            EXPECT_EQ(pieces().storage().file_count(), c.files);
        }
    }
}

TEST_F(HostileTorrentTest, DebugLinesAreKeptWithinTheirBoundNewestFirstToStay) {
    const std::string a = random_content(1000);
    ASSERT_TRUE(run(bencode_dict({{"info", info_dict("one.bin", {{{}, a}})}}), a));
    const std::vector<int> events_before = event_codes();
    // Every discarded block of a long-seeding task adds a debug line.
    const std::size_t lines = std::size_t{1000} * 3;
    for (std::size_t i = 0; i < lines; ++i) task().on_data_discarded(0, 0, static_cast<std::uint32_t>(i) * 1024, 7);

    std::size_t debug = 0;
    for (const auto& e : task().event_log().events()) debug += e.code <= event_debug_error ? 1 : 0;
    EXPECT_LE(debug, std::size_t{1000});
    EXPECT_GE(debug, std::size_t{1000} - std::size_t{100});
    // The newest line is the last discard; the events that are not debug
    // lines are all still there, in order.
    EXPECT_NE(task().event_log().events().back().text.find(L"discard: " + std::to_wstring(lines - 1) + L" KB"),
              std::wstring::npos);
    EXPECT_EQ(event_codes(), events_before);
}

}  // namespace
}  // namespace qv_test
