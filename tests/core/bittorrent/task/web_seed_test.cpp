// Web seeds of a task: the torrent's "url-list" and the detail file's list
// give the addresses (http only, escaped, each once), and at start every
// file gets its own address under them, handed to the extra-source client.
#include "core/bittorrent/task/web_seed.h"
#include "core/bittorrent/task/web_seed_source_handler.h"
#include "core/common/bencode.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Core_BitTorrent;

// Stands in for the extra-source client. The list is assigned, not appended, so added holds what
// the latest call handed over, while calls tells whether there was a call at all and how many.
class RecordingSources : public WebSeedSourceHandler {
public:
    void add_web_seed_sources(const std::vector<web_seed_file_t>& files) override {
        ++calls;
        added = files;
    }
    int calls = 0;
    std::vector<web_seed_file_t> added;
};

class WebSeedTest : public qv_test::BitTorrentTaskTest {
protected:
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        // The factory goes in before the task is made, because seeds() casts the task's web seeds
        // to WebSeed and the cast throws std::bad_cast for an object of another class.
        WebSeed::install_factory(true);
        make_task();
        seeds().set_source_handler(&sources_);
    }
    WebSeed& seeds() { return dynamic_cast<WebSeed&>(*task().web_seeds()); }
    // The URLs handed on for each file, in file order.
    std::vector<std::vector<std::string>> handed() const {
        std::vector<std::vector<std::string>> out;
        for (const web_seed_file_t& f : sources_.added) out.push_back(f.urls);
        return out;
    }
    // Takes only the events with a code of 2 or less, in log order, so lines.back() is the newest
    // of them.
    std::vector<std::wstring> debug_lines() {
        std::vector<std::wstring> out;
        for (const auto& e : task().event_log().events()) {
            if (e.code <= 2) out.push_back(e.text);
        }
        return out;
    }

    RecordingSources sources_;
};

TEST_F(WebSeedTest, UrlListOfTheTorrentKeepsHttpAddressesInOrderOnce) {
    struct case_t {
        std::string bencode;
        std::vector<std::string> urls;
    };
    // The value may be a list or a single string. Only http and https addresses stay, a repeat is
    // dropped at its later place, and escaping turns the space into %20 but leaves the slashes
    // alone.
    const std::vector<case_t> cases = {
        {"d8:url-listl14:http://a.test/14:http://b.test/14:http://a.test/ee", {"http://a.test/", "http://b.test/"}},
        {"d8:url-list16:http://c.test/x/e", {"http://c.test/x/"}},
        {"d8:url-listl13:ftp://f.test/15:https://s.test/14:http://d.test/ee", {"https://s.test/", "http://d.test/"}},
        {"d8:url-list20:http://e.test/a b/c/e", {"http://e.test/a%20b/c/"}},
        {"d4:infod4:name1:xee", {}},
    };
    for (const case_t& c : cases) {
        Core_Common::bencode_tree_t tree;
        ASSERT_TRUE(tree.parse(c.bencode.data(), c.bencode.size())) << c.bencode;
        // Put in before each import to show that the import replaces the list: the old address is
        // in no expected result, not even where the torrent has no "url-list".
        seeds().add_url("http://old.test/");
        seeds().import_torrent_url_list(tree);
        EXPECT_EQ(c.urls, seeds().url_list()) << c.bencode;
    }
}

TEST_F(WebSeedTest, DetailFileListIsSplitAtItsSeparatorsAndKeepsHttpOnly) {
    // Semicolons, CRLF and a bare LF all separate. The empty parts between ";;" or two line ends
    // give no entry, and the ftp address is dropped.
    seeds().load_url_list("http://a.test/;ftp://b.test/\r\n\r\nhttp://c.test/x y;;http://d.test/\n");
    EXPECT_EQ((std::vector<std::string>{"http://a.test/", "http://c.test/x%20y", "http://d.test/"}), seeds().url_list());
    EXPECT_FALSE(seeds().add_url("http://a.test/"));
    EXPECT_TRUE(seeds().add_url("http://e.test/"));
    // An empty text clears the list instead of leaving the earlier addresses.
    seeds().load_url_list("");
    EXPECT_TRUE(seeds().url_list().empty());
}

// One address ends in a slash and the other does not, yet both get exactly one before "Album". The
// slash between path elements stays, while the space, the "#" and the two UTF-8 bytes of the
// folder name become %20, %23 and %C3%BC.
TEST_F(WebSeedTest, MultiFileTorrentGetsFolderAddressesPerFileWithEachElementEncoded) {
    ASSERT_TRUE(load(make_torrent({{"a.bin", std::string(40000, 'a')},
                                   {"sub dir/b #1.bin", std::string(30000, 'b')},
                                   {"\xc3\xbc/c.bin", std::string(20000, 'c')}},
                                  "Album", "-w http://127.0.0.1:8080/,http://127.0.0.1:8081/root"),
                     L"Album"));
    ASSERT_EQ(2u, seeds().url_list().size());
    seeds().start_connect();
    ASSERT_EQ(1, sources_.calls);
    // mktorrent sorts the files by path.
    const std::vector<std::vector<std::string>> expected = {
        {"http://127.0.0.1:8080/Album/a.bin", "http://127.0.0.1:8081/root/Album/a.bin"},
        {"http://127.0.0.1:8080/Album/sub%20dir/b%20%231.bin", "http://127.0.0.1:8081/root/Album/sub%20dir/b%20%231.bin"},
        {"http://127.0.0.1:8080/Album/%C3%BC/c.bin", "http://127.0.0.1:8081/root/Album/%C3%BC/c.bin"},
    };
    EXPECT_EQ(expected, handed());
    for (std::size_t i = 0; i < sources_.added.size(); ++i) {
        EXPECT_EQ(i, sources_.added[i].file);
        EXPECT_EQ(pieces().storage().file(i).size(), sources_.added[i].size);
    }
    const std::vector<std::wstring> lines = debug_lines();
    ASSERT_FALSE(lines.empty());
    // Two addresses for each of three files make six.
    EXPECT_NE(std::wstring::npos, lines.back().find(L"[WebSeed] 6 urls added for 3 files"));
}

// An address ending in a slash is a folder and gets the encoded file name added. The other is
// taken whole: it ends in movie.bin although the torrent's name is "movie file.bin".
TEST_F(WebSeedTest, SingleFileTorrentTakesTheAddressAsItStandsOrAsItsFolder) {
    ASSERT_TRUE(load(make_torrent({{"movie file.bin", std::string(50000, 'm')}}, "",
                                  "-w http://127.0.0.1:8080/movie.bin,http://127.0.0.1:8081/dir/"),
                     L"movie file.bin"));
    seeds().start_connect();
    ASSERT_EQ(1u, sources_.added.size());
    EXPECT_EQ((std::vector<std::string>{"http://127.0.0.1:8080/movie.bin", "http://127.0.0.1:8081/dir/movie%20file.bin"}),
              sources_.added[0].urls);
}

TEST_F(WebSeedTest, NoAddressesHandNothingOnAndLogNothing) {
    ASSERT_TRUE(load(make_torrent({{"x.bin", std::string(1000, 'x')}}, "")));
    // Counted after the load, so lines logged while loading do not matter and only start_connect
    // is measured.
    const std::size_t before = debug_lines().size();
    seeds().start_connect();
    EXPECT_EQ(0, sources_.calls);
    EXPECT_EQ(before, debug_lines().size());
}

}  // namespace
