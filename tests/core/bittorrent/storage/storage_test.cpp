#include "core/bittorrent/storage/storage.h"

#include "core/bittorrent/base/bt_global_context.h"
#include "core/common/digest.h"
#include "core/common/fatal_error.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"
#include "core/common/xml_node.h"
#include "tests/core/bittorrent/fake_storage_task.h"
#include "tests/core/bittorrent/torrent_builder.h"
#include "tests/support/file_contents.h"
#include "tests/support/shell.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;
using qv_test::torrent_file_spec_t;

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    Core_Common::random_bytes(bytes.data(), n);
    return bytes;
}

using qv_test::wide;

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_ = create_global_context();
        context_->disk.buffered_io = true;
    }
    void TearDown() override { destroy_global_context(); }

    // Loads a hand-made torrent and places it below the temporary folder.
    void load(const std::string& torrent, const std::string& save = "save") {
        ASSERT_TRUE(storage_.load_from_torrent(qv_test::decode(torrent)));
        storage_.set_save_path(dir_.wfile(save));
    }

    struct entry_t {
        std::wstring path;
        std::uint64_t offset, size, span;
        friend bool operator==(const entry_t&, const entry_t&) = default;
    };
    std::vector<entry_t> entries() const {
        std::vector<entry_t> out;
        for (const auto& e : storage_.files()) out.push_back({e->relative_path(), e->offset(), e->size(), e->span()});
        return out;
    }

    qv_test::TempDir dir_;
    bt_global_context_t* context_ = nullptr;
    qv_test::FakeStorageTask task_;
    Storage storage_{&task_};
};

// A torrent made by a real tool: the layout must give the stream the tool
// hashed, so every piece read back through the layout matches its digest.
TEST_F(StorageTest, RealTorrentRoundTripsThroughTheLayout) {
    const fs::path content = dir_.file("content");
    fs::create_directories(content / "sub");
    const std::vector<std::pair<std::string, std::size_t>> sources = {
        {"a.bin", 70001}, {"sub/b.bin", 1000}, {"z.bin", 40000}, {"sub/c.bin", 32768}};
    std::map<std::string, std::string> data;
    for (const auto& [name, size] : sources) {
        data[name] = random_bytes(size);
        qv_test::write_bytes(content / name, data[name]);
    }
    const std::string torrent_path = dir_.file("content.torrent");
    const auto made = qv_test::run_command("mktorrent -l 15 -a http://127.0.0.1:1/announce -o " +
                                           qv_test::shell_quote(torrent_path) + " " +
                                           qv_test::shell_quote(content.string()) + " 2>&1");
    ASSERT_EQ(0, made.status) << made.output;
    const std::string torrent_bytes = qv_test::read_bytes(torrent_path);
    const Core_Common::bencode_tree_t tree = qv_test::decode(torrent_bytes);

    ASSERT_TRUE(storage_.load_from_torrent(tree));
    EXPECT_EQ(L"content", storage_.name());
    EXPECT_FALSE(storage_.single_file());
    EXPECT_EQ(1, task_.info_changed);

    // The stream in the tool's file order.
    std::string stream;
    ASSERT_EQ(sources.size(), storage_.files().size());
    for (const auto& entry : storage_.files()) {
        const std::string rel = Core_Common::wide_to_utf8(entry->relative_path());
        ASSERT_TRUE(data.count(rel)) << rel;
        EXPECT_EQ(stream.size(), entry->offset()) << rel;
        EXPECT_EQ(data[rel].size(), entry->size());
        stream += data[rel];
    }
    EXPECT_EQ(stream.size(), storage_.total_length());

    storage_.set_save_path(dir_.wfile("out/content"));
    // Writes in odd chunks that straddle every file boundary.
    for (std::size_t at = 0; at < stream.size(); at += 7777) {
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(7777, stream.size() - at));
        ASSERT_TRUE(storage_.write_range(stream.data() + at, at, n, true)) << at;
    }
    for (const auto& entry : storage_.files()) entry->close();
    for (const auto& [name, bytes] : data) {
        EXPECT_EQ(bytes, qv_test::read_bytes(dir_.file("out/content/" + name))) << name;
    }

    std::string pieces;
    ASSERT_TRUE(tree.get_string("info-pieces", pieces));
    const std::uint64_t piece_length = 32768;
    const std::size_t count = (stream.size() + piece_length - 1) / piece_length;
    ASSERT_EQ(count * 20, pieces.size());
    for (std::size_t p = 0; p < count; ++p) {
        const auto n =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(piece_length, stream.size() - p * piece_length));
        std::string buffer(n, '\0');
        bool all_skipped = true;
        ASSERT_TRUE(storage_.read_range(buffer.data(), p * piece_length, n, false, all_skipped)) << p;
        EXPECT_FALSE(all_skipped);
        std::uint8_t digest[20];
        Core_Common::sha1_digest(buffer.data(), n, digest, false);
        EXPECT_EQ(0, std::memcmp(digest, pieces.data() + p * 20, 20)) << "piece " << p;
    }
}

TEST_F(StorageTest, PaddingFilesWidenTheFileBeforeThemAndRoundTripInTheFileList) {
    load(qv_test::multi_file_torrent(
        "top", {{{"a"}, 100}, {{"_____padding_file_0"}, 28, {}, "p"}, {{"b"}, 50}, {{"_____padding_file_1"}, 14, {}, "p"}}));
    EXPECT_EQ((std::vector<entry_t>{{L"a", 0, 100, 128}, {L"b", 128, 50, 64}}), entries());
    EXPECT_EQ(178u, storage_.total_length());  // the trailing padding does not count

    Core_Common::xml_node_t root;
    root.name = L"Quillmar";
    ASSERT_TRUE(storage_.save_file_list(root));
    std::string xml;
    root.to_string(xml, false);
    EXPECT_NE(std::string::npos, xml.find("<FileList StandAlone=\"false\" BaseName=\"top\">")) << xml;
    EXPECT_NE(std::string::npos,
              xml.find("<FileEntry RelativePathName=\"a\" Size=\"100\" StartAt=\"0\" Priority=\"0\" "
                       "LastWriteTime=\"0\" LastWriteNanoseconds=\"0\" LastWriteLength=\"0\" WithQMExt=\"false\"/>"
                       "<FileEntry RelativePathName=\"_____padding_file_0_____\" Size=\"28\" StartAt=\"100\" "
                       "Priority=\"0\" LastWriteTime=\"0\" WithQMExt=\"false\"/>"
                       "<FileEntry RelativePathName=\"b\" Size=\"50\" StartAt=\"128\""))
        << xml;
    EXPECT_NE(std::string::npos, xml.find("RelativePathName=\"_____padding_file_1_____\" Size=\"14\" StartAt=\"178\""));

    Storage reloaded(&task_);
    ASSERT_TRUE(reloaded.load_file_list(root));
    EXPECT_FALSE(reloaded.single_file());
    EXPECT_EQ(L"top", reloaded.name());
    ASSERT_EQ(2u, reloaded.files().size());
    EXPECT_EQ(128u, reloaded.files()[0]->span());
    EXPECT_EQ(128u, reloaded.files()[1]->offset());
    EXPECT_EQ(64u, reloaded.files()[1]->span());

    // Data around the padding: the padding reads as zeros, writes there vanish.
    std::string data = random_bytes(178);
    ASSERT_TRUE(storage_.write_range(data.data(), 0, 178, false));
    std::string back(178, 'x');
    bool all_skipped = false;
    ASSERT_TRUE(storage_.read_range(back.data(), 0, 178, false, all_skipped));
    EXPECT_EQ(data.substr(0, 100) + std::string(28, '\0') + data.substr(128), back);
    storage_.close_all_files();
    EXPECT_EQ(data.substr(0, 100), qv_test::read_bytes(dir_.file("save/a")));
    EXPECT_EQ(data.substr(128, 50), qv_test::read_bytes(dir_.file("save/b")));
}

TEST_F(StorageTest, ListBuildingRules) {
    struct case_t {
        const char* what;
        std::vector<torrent_file_spec_t> files;
        std::vector<entry_t> expected;
    };
    const std::vector<case_t> cases = {
        {"padding that comes first is an ordinary file",
         {{{"_____padding_file_0"}, 10, {}, "p"}, {{"a"}, 5}},
         {{L"_____padding_file_0", 0, 10, 10}, {L"a", 10, 5, 5}}},
        {"a padding name without the attribute is a real file",
         {{{"a"}, 5}, {{"_____padding_file_0"}, 3}},
         {{L"a", 0, 5, 5}, {L"_____padding_file_0", 5, 3, 3}}},
        {"the attribute marks padding whatever its path",
         {{{"a"}, 5}, {{".pad", "3"}, 3, {}, "p"}, {{"b"}, 2}},
         {{L"a", 0, 5, 8}, {L"b", 8, 2, 2}}},
        {"other attributes are no padding",
         {{{"a"}, 5}, {{"x"}, 3, {}, "hx"}},
         {{L"a", 0, 5, 5}, {L"x", 5, 3, 3}}},
        {"a real file never takes the name the detail file gives padding",
         {{{"a"}, 5}, {{"_____padding_file_0_____"}, 3}},
         {{L"a", 0, 5, 5}, {L"_____padding_file_0______2", 5, 3, 3}}},
        {"a path equal to another file's unfinished name is renamed apart",
         {{{"a.bin"}, 5}, {{"a.bin.qm!"}, 3}},
         {{L"a.bin", 0, 5, 5}, {L"a.bin_2.qm!", 5, 3, 3}}},
        {"a file whose unfinished name another path holds is renamed apart",
         {{{"a.bin.qm!"}, 5}, {{"a.bin"}, 3}},
         {{L"a.bin.qm!", 0, 5, 5}, {L"a_2.bin", 5, 3, 3}}},
        {"no file's unfinished name is a folder",
         {{{"d.qm!", "x"}, 5}, {{"d"}, 3}},
         {{L"d.qm!/x", 0, 5, 5}, {L"d_2", 5, 3, 3}}},
        {"a missing length ends the list",
         {{{"a"}, 5}, {{"b"}, std::nullopt}, {{"c"}, 7}},
         {{L"a", 0, 5, 5}}},
        {"the UTF-8 path wins and components join with '/'",
         {{{"x", "plain"}, 4, {"dir", "sub", "name.txt"}}},
         {{L"dir/sub/name.txt", 0, 4, 4}}},
    };
    for (const case_t& c : cases) {
        Storage storage(&task_);
        ASSERT_TRUE(storage.load_from_torrent(qv_test::decode(qv_test::multi_file_torrent("t", c.files)))) << c.what;
        std::vector<entry_t> got;
        for (const auto& e : storage.files()) got.push_back({e->relative_path(), e->offset(), e->size(), e->span()});
        EXPECT_EQ(c.expected, got) << c.what;
    }
}

// Torrent paths are hostile input: whatever they say, every file lands below
// the data folder, and every file keeps its place in the stream.
TEST_F(StorageTest, TorrentPathsNeverLeaveTheDataFolder) {
    const std::string long_name = std::string(300, 'x') + ".mkv";
    std::string long_wide_name;
    for (int i = 0; i < 200; ++i) long_wide_name += "\xC3\xA9";  // 2 bytes each on disk
    long_wide_name += ".avi";
    load(qv_test::multi_file_torrent("top", {
                                                {{"..", "..", "escape.bin"}, 10},
                                                {{"/etc", "passwd"}, 11},
                                                {{"a\\..\\..\\b"}, 12},
                                                {{".", "", "c.bin"}, 13},
                                                {{".."}, 14},
                                                {{}, 15},
                                                {{"dir", ".."}, 16},
                                                {{long_name}, 17},
                                                {{"d", long_wide_name}, 18},
                                            }),
         "root/save/top");
    std::vector<std::wstring> paths;
    for (const auto& e : storage_.files()) paths.push_back(e->relative_path());
    ASSERT_EQ(9u, paths.size());
    EXPECT_EQ(L"escape.bin", paths[0]);
    EXPECT_EQ(L"_etc/passwd", paths[1]);
    EXPECT_EQ(L"a_.._.._b", paths[2]);
    EXPECT_EQ(L"c.bin", paths[3]);
    EXPECT_EQ(L"File5.data", paths[4]);
    EXPECT_EQ(L"File6.data", paths[5]);
    EXPECT_EQ(L"dir", paths[6]);
    // Long names fit the system's limit with room for ".qm!", extension kept.
    const std::string long_disk = Core_Common::wide_to_utf8(paths[7]);
    EXPECT_EQ(251u, long_disk.size());
    EXPECT_EQ(".mkv", long_disk.substr(long_disk.size() - 4));
    const std::string wide_disk = Core_Common::wide_to_utf8(paths[8]);
    EXPECT_LE(wide_disk.size(), 2 + 251u);
    EXPECT_EQ(".avi", wide_disk.substr(wide_disk.size() - 4));

    // Offsets tile the stream exactly as the torrent's lengths say.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < storage_.files().size(); ++i) {
        EXPECT_EQ(offset, storage_.files()[i]->offset()) << i;
        EXPECT_EQ(10u + i, storage_.files()[i]->size());
        offset += 10 + i;
    }

    context_->unfinished_suffix = true;
    storage_.decide_unfinished_suffixes();
    ASSERT_TRUE(storage_.open_all_files(false));
    const std::string data = random_bytes(offset);
    ASSERT_TRUE(storage_.write_range(data.data(), 0, static_cast<std::uint32_t>(offset), true));
    storage_.close_all_files();

    const fs::path top = fs::path(dir_.file("root/save/top"));
    std::size_t files_found = 0;
    for (const auto& item : fs::recursive_directory_iterator(dir_.path())) {
        if (!item.is_regular_file()) continue;
        ++files_found;
        const fs::path relative = fs::relative(item.path(), top);
        EXPECT_FALSE(relative.empty() || *relative.begin() == "..") << item.path();
    }
    EXPECT_EQ(9u, files_found);
    EXPECT_EQ(data.substr(0, 10), qv_test::read_bytes(top / "escape.bin.qm!"));
    EXPECT_EQ(data.substr(10, 11), qv_test::read_bytes(top / "_etc/passwd.qm!"));
}

// Two entries on one file would overwrite each other's bytes; a file named
// like a folder of others could not be made at all.
TEST_F(StorageTest, FinalPathsAreMadeOnlyBelowTheSavePathsFolder) {
    // Whatever a relative path became before (a later rule, a detail file),
    // the final path of every file is made below the data folder.
    fs::create_directories(dir_.file("root/save"));
    load(qv_test::multi_file_torrent("top", {{{"a.bin"}, 10}, {{"b.bin"}, 20}, {{"c", "d.bin"}, 30}}),
         "root/save/top");
    storage_.files()[0]->set_relative_path(L"../../escape.bin");
    storage_.files()[1]->set_relative_path(L"c/..\\..\\escape.bin");
    storage_.set_save_path(dir_.wfile("root/save/top"));
    EXPECT_EQ(storage_.files()[0]->relative_path(), L"File1.data");
    EXPECT_EQ(storage_.files()[1]->relative_path(), L"File2.data");
    EXPECT_EQ(storage_.files()[2]->full_path(), dir_.wfile("root/save/top/c/d.bin"));

    // A save path that names no place inside its folder gives no entry a
    // path: writing creates nothing anywhere.
    for (const char* unusable : {"root/save/..", "root/save/.", "root/save/"}) {
        SCOPED_TRACE(unusable);
        storage_.set_save_path(dir_.wfile(unusable));
        for (const auto& e : storage_.files()) EXPECT_TRUE(e->full_path().empty());
        EXPECT_FALSE(storage_.write_range(random_bytes(60).data(), 0, 60, false));
        EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir_.file("root")), {}), 1);
    }
}

TEST_F(StorageTest, EveryEntryGetsAFileOfItsOwn) {
    load(qv_test::multi_file_torrent("t", {{{"a.txt"}, 3},
                                           {{"a.txt"}, 4},
                                           {{"A.txt"}, 5},
                                           {{"d", "x"}, 6},
                                           {{"d"}, 7},
                                           {{"a.txt", "y"}, 8},
                                           {{"a_2.txt"}, 9},
                                           {{"d", ""}, 0}}));
    std::vector<std::wstring> paths;
    for (const auto& e : storage_.files()) paths.push_back(e->relative_path());
    EXPECT_EQ((std::vector<std::wstring>{L"a.txt", L"a_2.txt", L"A.txt", L"d/x", L"d_5", L"a.txt_6/y", L"a_2_7.txt",
                                         L"d/"}),
              paths);
    std::string stream;
    for (char c = 'a'; c < 'a' + 8; ++c) stream += std::string(static_cast<std::size_t>(3 + (c - 'a')), c);
    stream.resize(3 + 4 + 5 + 6 + 7 + 8 + 9);
    ASSERT_TRUE(storage_.open_all_files(false));
    ASSERT_TRUE(storage_.write_range(stream.data(), 0, static_cast<std::uint32_t>(stream.size()), false));
    storage_.close_all_files();
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
        const std::size_t n = 3 + i;
        EXPECT_EQ(stream.substr(at, n), qv_test::read_bytes(dir_.file("save/" + Core_Common::wide_to_utf8(paths[i]))))
            << i;
        at += n;
    }
    EXPECT_TRUE(fs::is_directory(dir_.file("save/d")));
}

TEST_F(StorageTest, TorrentsWithoutAUsableNameOrFilesAreRefused) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no name", qv_test::multi_file_torrent(std::nullopt, {{{"a"}, 1}})},
        {"empty name", qv_test::multi_file_torrent("", {{{"a"}, 1}})},
        {"parent folder as name", qv_test::multi_file_torrent("..", {{{"a"}, 1}})},
        {"current folder as name", qv_test::single_file_torrent(".", 5)},
        {"no files", qv_test::multi_file_torrent("t", {})},
        {"only a file without length", qv_test::multi_file_torrent("t", {{{"a"}, std::nullopt}})},
        {"negative length", qv_test::multi_file_torrent("t", {{{"a"}, 5}, {{"b"}, -3}})},
        {"negative single length", qv_test::single_file_torrent("t", -1)},
        {"overflowing lengths",
         qv_test::multi_file_torrent("t", {{{"a"}, INT64_MAX}, {{"b"}, INT64_MAX}, {{"c"}, INT64_MAX}})},
    };
    for (const auto& [what, torrent] : cases) {
        Storage storage(&task_);
        EXPECT_FALSE(storage.load_from_torrent(qv_test::decode(torrent))) << what;
        EXPECT_TRUE(storage.files().empty()) << what;
    }
    // A name with separators is one harmless name.
    Storage storage(&task_);
    ASSERT_TRUE(storage.load_from_torrent(qv_test::decode(qv_test::single_file_torrent("../x/y", 5))));
    EXPECT_EQ(L".._x_y", storage.name());
}

TEST(TorrentFileName, SpoofedExecutableExtensionsAreCut) {
    const std::wstring blanks(40, L' ');
    EXPECT_EQ(L"clip.exe", torrent_file_name(L"clip.avi" + blanks + L".exe", 255));
    // 40 characters of stem or fewer: unchanged.
    const std::wstring forty = L"clip.avi" + std::wstring(32, L' ');
    EXPECT_EQ(forty + L".exe", torrent_file_name(forty + L".exe", 255));
    // Long but plain stems, and other types, stay.
    const std::wstring plain = L"clip.avi" + std::wstring(40, L'x') + L".exe";
    EXPECT_EQ(plain, torrent_file_name(plain, 255));
    EXPECT_EQ(L"clip.avi" + blanks + L".txt", torrent_file_name(L"clip.avi" + blanks + L".txt", 255));
    EXPECT_EQ(L"a_b_c'd[e]", torrent_file_name(L"a/b\\c\"d<e>", 255));
    EXPECT_EQ(L"nul_here", torrent_file_name(std::wstring(L"nul\0here", 8), 255));
}

TEST_F(StorageTest, SaveNamesAndSimpleFileNames) {
    load(qv_test::single_file_torrent("movie.mkv", 10));
    EXPECT_TRUE(storage_.single_file());
    storage_.set_save_path(dir_.wfile("renamed.mkv"));
    EXPECT_EQ(wide(dir_.path()), storage_.data_folder());
    EXPECT_EQ(L"renamed.mkv", storage_.files()[0]->relative_path());
    EXPECT_EQ(dir_.wfile("renamed.mkv"), storage_.files()[0]->full_path());

    // Encrypted files: simple names, scrambled bytes on disk, plain bytes
    // through the layout.
    qv_test::FakeStorageTask secret;
    secret.file_encrypted = true;
    Storage encrypted(&secret);
    ASSERT_TRUE(encrypted.load_from_torrent(
        qv_test::decode(qv_test::multi_file_torrent("t", {{{"a"}, 6}, {{"b"}, 6}}))));
    encrypted.set_save_path(dir_.wfile("Files"));
    EXPECT_EQ(L"Files", encrypted.name());
    const std::string plain = "plain text!!";
    ASSERT_TRUE(encrypted.write_range(plain.data(), 0, 12, true));
    std::string back(12, '\0');
    bool all_skipped = true;
    ASSERT_TRUE(encrypted.read_range(back.data(), 0, 12, true, all_skipped));
    EXPECT_EQ(plain, back);
    encrypted.close_all_files();
    const std::string on_disk = qv_test::read_bytes(dir_.file("Files/File1.data")) +
                                qv_test::read_bytes(dir_.file("Files/File2.data"));
    EXPECT_EQ(12u, on_disk.size());
    EXPECT_NE(plain, on_disk);

    task_.simple = true;
    Storage simple(&task_);
    ASSERT_TRUE(simple.load_from_torrent(
        qv_test::decode(qv_test::multi_file_torrent("t", {{{"a"}, 1}, {{"d", "b"}, 2}, {{"c"}, 3}}))));
    simple.set_save_path(dir_.wfile("Files"));
    EXPECT_EQ(L"Files", simple.name());
    for (std::size_t k = 0; k < 3; ++k) {
        const std::wstring expected = L"File" + std::to_wstring(k + 1) + L".data";
        EXPECT_EQ(expected, simple.files()[k]->relative_path());
        EXPECT_EQ(dir_.wfile("Files/") + expected, simple.files()[k]->full_path());
    }
}

// The video entries are worked out once for a set of paths and again
// whenever the paths change: a new save name of a single file, or another
// torrent loaded.
TEST_F(StorageTest, VideoFilesFollowThePaths) {
    // A single file is stored under its save name.
    load(qv_test::single_file_torrent("movie.mkv", 10), "movie.mkv");
    EXPECT_EQ(std::vector<std::uint32_t>{0}, storage_.video_files());
    storage_.set_save_path(dir_.wfile("renamed.txt"));
    EXPECT_EQ(std::vector<std::uint32_t>{}, storage_.video_files());
    storage_.set_save_path(dir_.wfile("again.AVI"));
    EXPECT_EQ(std::vector<std::uint32_t>{0}, storage_.video_files());

    storage_.clear();
    load(qv_test::multi_file_torrent("top", {{{"a.txt"}, 5}, {{"b.mp4"}, 5}, {{"sub", "c.bin"}, 5},
                                             {{"d.mkv"}, 0}, {{"e.MOV"}, 5}}));
    // Empty or not, every video is listed; the walk decides what to take.
    EXPECT_EQ((std::vector<std::uint32_t>{1, 3, 4}), storage_.video_files());
}

// A task decodes its files' names once, in the torrent's code page: the
// name and every path in it (padding merged, a UTF-8 path kept as it is),
// the unique paths made from the decoded names (names that only the code
// page makes collide), and bytes that are no text in it; offsets and sizes
// as the default code page gives them.
TEST_F(StorageTest, ALoadInACodePageDecodesTheNamesInIt) {
    const std::string gbk = "\xD6\xD0\xCE\xC4";  // "中文" in the Simplified Chinese code page
    const std::string bad = "\xFF\xFE";              // no UTF-8
    const std::wstring chinese = L"\u4e2d\u6587";
    struct file_t {
        std::wstring path;
        std::uint64_t offset;
        std::uint64_t size;
    };
    struct case_t {
        const char* what;
        std::string torrent;
        unsigned code_page;
        std::wstring name;
        std::vector<file_t> files;
    };
    const case_t cases[] = {
        {"a name, a path, padding and a UTF-8 path",
         qv_test::multi_file_torrent(gbk, {{{gbk + ".txt"}, 3}, {{"_____padding_file_0"}, 1, {}, "p"}, {{"x"}, 2, {"y"}}}),
         936, chinese, {{chinese + L".txt", 0, 3}, {L"y", 4, 2}}},
        {"paths that collide", qv_test::multi_file_torrent("t", {{{gbk, "a"}, 3}, {{gbk, "a"}, 4}, {{gbk}, 5}}), 936,
         L"t", {{chinese + L"/a", 0, 3}, {chinese + L"/a_2", 3, 4}, {chinese + L"_3", 7, 5}}},
        {"bytes that are no UTF-8", qv_test::multi_file_torrent(bad, {{{bad + ".bin"}, 3}, {{bad, "c"}, 2}}), 65001,
         L"\ufffd\ufffd", {{L"File1.data", 0, 3}, {L"c", 3, 2}}},
        {"a single file", qv_test::single_file_torrent(gbk + ".iso", 9), 936, chinese + L".iso",
         {{chinese + L".iso", 0, 9}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        Storage once(&task_);
        ASSERT_TRUE(once.load_from_torrent(qv_test::decode(c.torrent), c.code_page));
        EXPECT_EQ(c.name, once.name());
        ASSERT_EQ(c.files.size(), once.files().size());
        for (std::size_t i = 0; i < once.files().size(); ++i) {
            EXPECT_EQ(c.files[i].path, once.files()[i]->relative_path()) << i;
            EXPECT_EQ(c.files[i].offset, once.files()[i]->offset()) << i;
            EXPECT_EQ(c.files[i].size, once.files()[i]->size()) << i;
        }
    }
    // The code page is the one asked for: the names differ from the
    // default's.
    Storage plain(&task_);
    ASSERT_TRUE(plain.load_from_torrent(qv_test::decode(cases[0].torrent)));
    EXPECT_NE(chinese, plain.name());
}

// A layout built without a task (off the task's thread) and taken over is
// the task's as if it had built it: the same entries, with their sources,
// told to the task, and reading the task's encryption flag; the builder is
// left empty. Each way a layout is built.
TEST_F(StorageTest, ATaskTakesOverALayoutBuiltWithoutIt) {
    const std::string torrent =
        qv_test::multi_file_torrent("t", {{{"a"}, 3}, {{"_____padding_file_0"}, 1, {}, "p"}, {{"b"}, 2}});
    Storage reference(&task_);
    ASSERT_TRUE(reference.load_from_torrent(qv_test::decode(torrent)));
    Core_Common::xml_node_t detail;
    reference.save_file_list(detail);
    const int told_before = task_.info_changed;

    struct case_t {
        const char* what;
        std::function<bool(Storage&)> build;
    };
    const case_t cases[] = {
        {"from the torrent", [&](Storage& s) { return s.load_from_torrent(qv_test::decode(torrent)); }},
        {"from the detail file's list", [&](Storage& s) { return s.load_file_list(detail); }},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        Storage built(nullptr);
        ASSERT_TRUE(c.build(built));
        std::vector<const CFileEntry*> made;
        for (const auto& entry : built.files()) made.push_back(entry.get());
        const P2spClientList* first_sources = &built.sources(0);

        task_.info_changed = told_before;
        storage_.take_entries_of(built);
        EXPECT_EQ(told_before + 1, task_.info_changed);
        EXPECT_EQ(L"t", storage_.name());
        EXPECT_FALSE(storage_.single_file());
        ASSERT_EQ(made.size(), storage_.file_count());
        for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(made[i], &storage_.file(i)) << i;
        EXPECT_EQ(first_sources, &storage_.sources(0));
        EXPECT_EQ(reference.total_length(), storage_.total_length());
        EXPECT_EQ(0u, built.file_count());

        // The task's flag, read when the data goes to the disk.
        task_.file_encrypted = true;
        storage_.set_save_path(dir_.wfile(std::string("taken ") + c.what));
        ASSERT_TRUE(storage_.write_range("abc", 0, 3, true));
        storage_.file(0).close();
        EXPECT_NE("abc", qv_test::read_bytes(Core_Common::wide_to_utf8(storage_.file(0).disk_path())));
        task_.file_encrypted = false;
    }
}

// A layout placed ahead (made and placed without a task, as the opening's
// look does) keeps its paths in the task that takes it over only where the
// task would have made the very same ones: the same save path and no
// generated names of the task's. Anywhere else the task places the files
// itself. Either way every entry ends where a task placing its files
// itself puts it, and the first survey's request is what the task's own
// would be.
TEST_F(StorageTest, ALayoutPlacedAheadKeepsItsPathsOnlyWhereTheTaskPlacesThemTheSame) {
    const std::string torrent =
        qv_test::multi_file_torrent("t", {{{"a"}, 3}, {{"d", "b"}, 2}, {{"..", "c"}, 4}, {{"e"}, 0}});
    struct case_t {
        const char* what;
        const char* given;  // the save path the task is given
        bool simple = false;
        bool encrypted = false;
        bool kept = false;
    };
    const case_t cases[] = {
        {"the same save path", "ahead/t", false, false, true},
        {"another save path", "elsewhere/t", false, false, false},
        {"the task's simple names", "ahead/t", true, false, false},
        {"the task's encrypted files", "ahead/t", false, true, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        task_.simple = c.simple;
        task_.file_encrypted = c.encrypted;
        Storage reference(&task_);
        ASSERT_TRUE(reference.load_from_torrent(qv_test::decode(torrent)));
        reference.set_save_path(dir_.wfile(c.given));

        Storage built(nullptr);
        ASSERT_TRUE(built.load_from_torrent(qv_test::decode(torrent)));
        built.set_save_path(dir_.wfile("ahead/t"));
        built.make_survey_request_ahead();
        EXPECT_EQ(4u, built.entries_placed());

        Storage taken(&task_);
        taken.take_entries_of(built);
        taken.set_save_path(dir_.wfile(c.given));
        EXPECT_EQ(c.kept ? 0u : 4u, taken.entries_placed());
        EXPECT_EQ(reference.name(), taken.name());
        ASSERT_EQ(reference.file_count(), taken.file_count());
        for (std::size_t i = 0; i < taken.file_count(); ++i) {
            EXPECT_EQ(reference.file(i).relative_path(), taken.file(i).relative_path()) << i;
            EXPECT_EQ(reference.file(i).full_path(), taken.file(i).full_path()) << i;
            EXPECT_EQ(reference.file(i).save_folder(), taken.file(i).save_folder()) << i;
        }
        const files_survey_t expected = reference.survey_request();
        const files_survey_t request = taken.take_survey_request();
        EXPECT_EQ(expected.save_path, request.save_path);
        EXPECT_EQ(expected.save_folder, request.save_folder);
        EXPECT_EQ(expected.data_folder, request.data_folder);
        ASSERT_EQ(expected.files.size(), request.files.size());
        ASSERT_TRUE(request.paths);
        EXPECT_EQ(*expected.paths, *request.paths);
        // Every later request shares the paths as placed: none is copied.
        EXPECT_EQ(request.paths, taken.survey_request().paths);
        for (std::size_t i = 0; i < request.files.size(); ++i) {
            EXPECT_EQ(expected.files[i].length, request.files[i].length) << i;
            EXPECT_EQ(expected.files[i].was_unfinished, request.files[i].was_unfinished) << i;
        }

        // Placed, the entries stay placed for the same save path, and are
        // placed again once they changed.
        const std::uint64_t placed = taken.entries_placed();
        taken.set_save_path(dir_.wfile(c.given));
        EXPECT_EQ(placed, taken.entries_placed());
        ASSERT_TRUE(taken.load_from_torrent(qv_test::decode(torrent)));
        taken.set_save_path(dir_.wfile(c.given));
        EXPECT_EQ(placed + 4, taken.entries_placed());
        EXPECT_EQ(reference.file(1).full_path(), taken.file(1).full_path());
    }
    task_.simple = false;
    task_.file_encrypted = false;
}

TEST_F(StorageTest, RangeMapping) {
    load(qv_test::multi_file_torrent("t", {{{"a"}, 100}, {{"_____padding_file_0"}, 28, {}, "p"}, {{"e"}, 0}, {{"b"}, 50}}));
    // a: 0..128 (100 + padding), e: empty, b: 128..178
    EXPECT_TRUE(storage_.map_range(40, 0).empty());
    EXPECT_EQ((std::vector<file_span_t>{{2, 0, 10}}), storage_.map_range(128, 10));  // no empty piece for a or e
    EXPECT_EQ((std::vector<file_span_t>{{0, 90, 38}, {2, 0, 50}}), storage_.map_range(90, 88));
    EXPECT_EQ((std::vector<file_span_t>{{0, 0, 128}, {2, 0, 1}}), storage_.map_range(0, 129));

    std::uint64_t at = 0;
    std::uint32_t length = 0;
    ASSERT_TRUE(storage_.find_padding_in_range(105, 10, at, length));
    EXPECT_EQ(105u, at);
    EXPECT_EQ(10u, length);
    ASSERT_TRUE(storage_.find_padding_in_range(50, 100, at, length));
    EXPECT_EQ(100u, at);
    EXPECT_EQ(28u, length);
    EXPECT_FALSE(storage_.find_padding_in_range(0, 100, at, length));
    EXPECT_FALSE(storage_.find_padding_in_range(130, 10, at, length));

    // Beyond the stream: a caller's error, with the layout on record.
    task_.hash.bytes.fill(0xab);
    EXPECT_THROW(storage_.map_range(170, 20), std::runtime_error);
    EXPECT_EQ(L"hash=abababababababababababababababababababab,size=178,ask[170,20]skip[0,100,128]skip[128,0,0]"
              L"file[128,50,50]return[42,8]",
              Core_Common::debug_info());
    EXPECT_THROW(storage_.find_padding_in_range(178, 1, at, length), std::runtime_error);
}

TEST_F(StorageTest, ReadsAndWritesAcrossFilesNeverLoseOrMisplaceBytes) {
    load(qv_test::multi_file_torrent("t", {{{"a"}, 3}, {{"b"}, 1}, {{"e"}, 0}, {{"c"}, 5}, {{"d"}, 4}}));
    // Every range of the 13-byte stream, written with distinct bytes over a
    // zeroed stream and read back whole.
    const std::string zeros(13, '\0');
    for (std::uint64_t from = 0; from < 13; ++from) {
        for (std::uint64_t n = 1; from + n <= 13; ++n) {
            ASSERT_TRUE(storage_.write_range(zeros.data(), 0, 13, false));
            std::string data(n, '\0');
            for (std::uint64_t i = 0; i < n; ++i) data[i] = static_cast<char>('A' + from + i);
            ASSERT_TRUE(storage_.write_range(data.data(), from, static_cast<std::uint32_t>(n), false));
            std::string whole(13, 'x');
            bool all_skipped = true;
            ASSERT_TRUE(storage_.read_range(whole.data(), 0, 13, false, all_skipped));
            std::string expected = zeros;
            expected.replace(from, n, data);
            ASSERT_EQ(expected, whole) << from << "+" << n;
        }
    }
    storage_.close_all_files();
    EXPECT_EQ(std::string(3, '\0'), qv_test::read_bytes(dir_.file("save/a")));
}

TEST_F(StorageTest, FailuresAreReportedNeverSuccess) {
    load(qv_test::multi_file_torrent("t", {{{"a"}, 4000}, {{"b"}, 4000}}));
    std::string buffer(100, '\0');
    bool all_skipped = true;
    // Nothing on disk yet: reading never creates files and fails.
    EXPECT_FALSE(storage_.read_range(buffer.data(), 3950, 100, false, all_skipped));
    EXPECT_FALSE(all_skipped);
    EXPECT_FALSE(fs::exists(dir_.file("save/a")));

    // The disk refuses the bytes (a file size limit stands in for a full
    // disk): the write fails and the entry keeps the cause.
    Storage limited(&task_);
    ASSERT_TRUE(limited.load_from_torrent(
        qv_test::decode(qv_test::multi_file_torrent("t", {{{"a"}, 4000}, {{"b"}, 4000}}))));
    limited.set_save_path(dir_.wfile("limited"));
    const std::string data = random_bytes(8000);
    {
        qv_test::FileSizeLimit limit(2000);
        ASSERT_TRUE(limit.ok());
        EXPECT_FALSE(limited.write_range(data.data(), 0, 8000, false));
    }
    EXPECT_TRUE(limited.files()[0]->last_error());
    // The entry remembers its error: later transfers fail too, until the
    // errors are cleared.
    EXPECT_FALSE(limited.write_range(data.data(), 0, 100, false));
    limited.clear_file_errors();
    EXPECT_TRUE(limited.write_range(data.data(), 0, 8000, false));
    EXPECT_TRUE(limited.read_range(buffer.data(), 3950, 100, true, all_skipped));
    EXPECT_EQ(data.substr(3950, 100), buffer);

    // A file cut short behind the layout's back: the bytes are gone, and
    // the read says so instead of handing out what the buffer held.
    fs::resize_file(dir_.file("limited/b"), 10);
    EXPECT_FALSE(limited.read_range(buffer.data(), 3950, 100, false, all_skipped));
    std::string first(1000, '\0');
    EXPECT_TRUE(limited.read_range(first.data(), 3000, 1000, false, all_skipped));
    EXPECT_EQ(data.substr(3000, 1000), first);
}

TEST_F(StorageTest, PresentBytesAndPriorities) {
    load(qv_test::multi_file_torrent("t", {{{"a"}, 100}, {{"_____padding_file_0"}, 28, {}, "p"}, {{"b"}, 50}, {{"c"}, 10}}));
    storage_.files()[2]->set_priority(-1);
    storage_.files()[1]->set_priority(2);
    std::vector<std::int32_t> finished;
    storage_.add_downloaded(0, 120, finished);
    EXPECT_EQ(100u, storage_.files()[0]->bytes_present());  // capped at the size
    EXPECT_EQ((std::vector<std::int32_t>{0}), finished);
    storage_.add_downloaded(120, 58, finished);  // the rest of a's padding, all of b
    EXPECT_EQ(100u, storage_.files()[0]->bytes_present());
    EXPECT_EQ((std::vector<std::int32_t>{0, 1}), finished);
    storage_.add_downloaded(178, 10, finished);
    EXPECT_EQ(0u, storage_.files()[2]->bytes_present());  // skipped
    EXPECT_TRUE(finished.empty());

    // Taking a piece back that reached into the padding never wraps below 0.
    storage_.remove_downloaded(90, 38);
    EXPECT_EQ(62u, storage_.files()[0]->bytes_present());
    storage_.remove_downloaded(0, 128);
    EXPECT_EQ(0u, storage_.files()[0]->bytes_present());

    EXPECT_EQ(2, storage_.get_file_priority(1));
    EXPECT_EQ(-1, storage_.get_file_priority(3));
    EXPECT_EQ(2, storage_.max_priority_in_range(120, 20));
    EXPECT_EQ(0, storage_.max_priority_in_range(0, 10));
    EXPECT_EQ(-1, storage_.max_priority_in_range(180, 5));
    EXPECT_EQ(-1, storage_.max_priority_in_range(0, 0));
    EXPECT_TRUE(storage_.range_all_wanted(0, 178));
    EXPECT_FALSE(storage_.range_all_wanted(170, 10));
    EXPECT_TRUE(storage_.range_all_wanted(5, 0));
    EXPECT_TRUE(storage_.range_all_skipped(180, 5));
    EXPECT_FALSE(storage_.range_all_skipped(170, 10));
    EXPECT_TRUE(storage_.range_all_skipped(5, 0));

    // Reads of skipped files touch no disk and say so.
    std::string buffer(5, 'q');
    bool all_skipped = false;
    EXPECT_TRUE(storage_.read_range(buffer.data(), 180, 5, false, all_skipped));
    EXPECT_TRUE(all_skipped);
    EXPECT_EQ("qqqqq", buffer);
}

TEST_F(StorageTest, FileListReaderRefusesEntriesThatDoNotTileTheStream) {
    load(qv_test::multi_file_torrent("t", {{{"a"}, 10}, {{"b"}, 20}, {{"c"}, 30}}));
    storage_.files()[0]->set_priority(2);
    storage_.files()[1]->set_unfinished(true);
    std::array<std::uint8_t, 20> file_hash;
    file_hash.fill(0x11);
    storage_.files()[2]->set_file_hash(file_hash);
    std::array<std::uint8_t, 16> ed2k_hash;
    ed2k_hash.fill(0x22);
    storage_.files()[2]->set_ed2k_hash(ed2k_hash);
    storage_.files()[2]->set_ed2k_params("p=1");
    Core_Common::xml_node_t root;
    root.name = L"Quillmar";
    storage_.save_file_list(root);

    Storage good(&task_);
    ASSERT_TRUE(good.load_file_list(root));
    ASSERT_EQ(3u, good.files().size());
    EXPECT_EQ(2, good.files()[0]->priority());
    EXPECT_TRUE(good.files()[1]->is_unfinished());
    EXPECT_EQ(storage_.files()[2]->file_hash(), good.files()[2]->file_hash());
    EXPECT_EQ(storage_.files()[2]->ed2k_hash(), good.files()[2]->ed2k_hash());
    EXPECT_EQ("p=1", good.files()[2]->ed2k_params());

    // The second entry claims another place: nothing of the list is kept,
    // not even entries that would fit after it.
    Core_Common::xml_node_t* list = root.find_child(L"FileList");
    Core_Common::xml_set_attribute_u64(*list->children[1], L"StartAt", 11);
    Storage bad(&task_);
    EXPECT_FALSE(bad.load_file_list(root));
    EXPECT_TRUE(bad.files().empty());

    // A path in the detail file is held to the torrent's rules.
    Core_Common::xml_set_attribute_u64(*list->children[1], L"StartAt", 10);
    list->children[1]->set_attribute(L"RelativePathName", L"../../x\\..\\y");
    Storage edited(&task_);
    ASSERT_TRUE(edited.load_file_list(root));
    EXPECT_EQ(L"x/y", edited.files()[1]->relative_path());
}

}  // namespace
