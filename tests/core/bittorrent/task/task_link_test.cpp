// The link record of a task as attributes of its task-list element: tiers
// through the "Tracker" attribute and the "TrackerList" child, the values
// left out at their defaults, and links that name no download.
#include "core/bittorrent/task/task_link.h"

#include "core/common/string_utils.h"
#include "core/common/xml_node.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Core_BitTorrent::task_link_t;
using Core_Common::xml_node_t;
using tiers_t = std::vector<std::vector<std::string>>;

// Forty lower-case digits (16 + 16 + 8), in the form that to_hex(false) is compared with below.
// Dropping the first character gives the 39-digit case.
const std::string hash_hex = "0123456789abcdef0123456789abcdef01234567";

// The text goes into the markup unescaped, so attribute values must stay free of the single quotes
// that enclose them and of markup characters. A parse failure is recorded but does not end the
// test.
void parse(xml_node_t& root, const std::string& attributes, const std::string& children = "") {
    EXPECT_TRUE(root.parse_string("<Torrent " + attributes + ">" + children + "</Torrent>"));
}

TEST(TaskLinkTest, TiersRoundTripThroughTheElement) {
    const struct {
        const char* name;
        tiers_t tiers;
        // A single tracker fits in the attribute alone. The child list is expected as soon as
        // there is a second tracker, in the same tier or in another one.
        bool has_list;
        // Each address ends with a semicolon, and a bar before it marks a backup within the
        // current tier. So a and b in one tier and c in the next read as a;|b;c;.
        std::wstring text;
    } rows[] = {
        {"one tracker", {{"http://a/ann"}}, false, L"http://a/ann;"},
        {"two tiers", {{"http://a/ann", "http://b/ann"}, {"udp://c:80/ann"}}, true,
         L"http://a/ann;|http://b/ann;udp://c:80/ann;"},
        {"one tier of two", {{"http://a/ann", "http://b/ann"}}, true, L"http://a/ann;|http://b/ann;"},
        {"none", {}, false, L""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        task_link_t link;
        link.link = "qm://bt/x";
        // A record needs a usable hash or a torrent address to load again, and this one has no
        // address.
        link.info_hash.bytes.fill(0x11);
        link.tiers = r.tiers;
        EXPECT_EQ(r.text, link.trackers_text());
        xml_node_t node;
        node.name = L"Torrent";
        link.save(node);
        std::string first;
        EXPECT_EQ(!r.tiers.empty(), node.get_attribute_ansi(L"Tracker", first));
        if (!r.tiers.empty()) {
            EXPECT_EQ(r.tiers[0][0], first);
        }
        const xml_node_t* list = node.find_child_const(L"TrackerList");
        // The assertion ends the whole test, not just this row, so the rows after a mismatch are
        // not tried.
        ASSERT_EQ(r.has_list, list != nullptr);
        if (list) {
            // Every tracker but the first of its tier is a backup.
            std::vector<bool> backups;
            for (const xml_node_t* child : list->children) {
                // Set before the read so that a tracker element without the attribute counts as
                // the first of its tier.
                bool backup = false;
                child->get_attribute_bool(L"Backup", backup);
                backups.push_back(backup);
            }
            // The flags run across all tiers in list order: a tier of two followed by a tier of
            // one gives false, true, false.
            std::vector<bool> expected;
            for (const auto& tier : r.tiers)
                for (std::size_t i = 0; i < tier.size(); ++i) expected.push_back(i != 0);
            EXPECT_EQ(expected, backups);
        }
        task_link_t back;
        ASSERT_TRUE(back.load(node));
        EXPECT_EQ(r.tiers, back.tiers);
        EXPECT_EQ(link.info_hash, back.info_hash);
    }
}

// The first half saves a record holding only a link and a torrent address, which is enough to load
// without a hash. The second half gives the other fields values that differ from their defaults
// and reads them back.
TEST(TaskLinkTest, DefaultsAreLeftOutAndReadBack) {
    task_link_t link;
    link.link = "qm://bt/x";
    link.torrent_file_url = "http://h/t.torrent";
    xml_node_t node;
    node.name = L"Torrent";
    link.save(node);
    std::string value;
    for (const wchar_t* absent : {L"QmtpInfoHash", L"QmtpAutoPlay", L"QmtpSelectFile", L"QmtpDlgMode",
                                  L"QmtpTaskSize", L"Tracker"}) {
        EXPECT_FALSE(node.get_attribute_ansi(absent, value)) << Core_Common::wide_to_utf8(absent);
    }
    // The fresh record shows what a reader gets for the missing attributes: -1 for auto_play and
    // an all-zero hash.
    task_link_t back;
    ASSERT_TRUE(back.load(node));
    EXPECT_EQ(-1, back.auto_play);
    EXPECT_TRUE(back.info_hash.is_zero());

    link.info_hash.bytes.fill(0xAB);
    // Zero is a real choice here, distinct from the default of -1, so it has to be written and
    // read back as 0.
    link.auto_play = 0;
    link.selected_files = {3, 5};
    link.display_name = L"Shown \u4e2d";
    link.name = L"Base";
    link.dialog_mode = 2;
    // 2 to the power 40 does not fit in 32 bits, so a size narrowed on the way out or back would
    // show.
    link.size = 1ull << 40;
    xml_node_t full;
    full.name = L"Torrent";
    link.save(full);
    EXPECT_TRUE(full.get_attribute_ansi(L"QmtpInfoHash", value));
    std::string ab;
    for (int i = 0; i < 20; ++i) ab += "ab";
    EXPECT_EQ(ab, value);
    // Starts from a clean record, so that nothing kept from the first load can satisfy the checks
    // below.
    back = task_link_t();
    ASSERT_TRUE(back.load(full));
    EXPECT_EQ(link.info_hash, back.info_hash);
    EXPECT_EQ(0, back.auto_play);
    EXPECT_EQ(link.selected_files, back.selected_files);
    EXPECT_EQ(link.display_name, back.display_name);
    EXPECT_EQ(link.name, back.name);
    EXPECT_EQ(2u, back.dialog_mode);
    EXPECT_EQ(link.size, back.size);
}

// Without an address, a hash of the wrong length or with a non-hexadecimal character makes the
// load fail. With an address the record still loads, but the bad hash is dropped as a whole rather
// than kept in part.
TEST(TaskLinkTest, TheHashNamesTheDownloadOnlyWhenItIsFortyHexDigits) {
    const struct {
        const char* name;
        std::string hash;
        bool with_url;
        bool loads;
        bool hash_kept;
    } rows[] = {
        {"40 digits", hash_hex, false, true, true},
        {"39 digits", hash_hex.substr(1), false, false, false},
        {"41 digits", hash_hex + "8", false, false, false},
        {"40 characters, not hexadecimal", "z" + hash_hex.substr(1), false, false, false},
        {"39 digits beside an address", hash_hex.substr(1), true, true, false},
        {"not hexadecimal beside an address", "z" + hash_hex.substr(1), true, true, false},
        {"40 digits beside an address", hash_hex, true, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        xml_node_t node;
        parse(node, "QmtpUrl='qm://bt/x' QmtpInfoHash='" + r.hash + "'" +
                        (r.with_url ? " TorrentFileUrl='http://h/t.torrent'" : ""));
        task_link_t link;
        EXPECT_EQ(r.loads, link.load(node));
        if (r.loads) {
            // A dropped hash reads as forty zeros, the text of a zero-filled hash.
            EXPECT_EQ(r.hash_kept ? hash_hex : std::string(40, '0'), link.info_hash.to_hex(false));
        }
    }
}

TEST(TaskLinkTest, BackupsJoinTheTierBeforeThem) {
    // A list that begins with a backup still opens a tier with it, and the
    // attribute stands in only when the list gives nothing.
    xml_node_t node;
    parse(node,
        "QmtpUrl='qm://bt/x' QmtpInfoHash='" + hash_hex + "' Tracker='http://attr/ann' QmtpSelectFile='3,x,5'",
        "<TrackerList><Tracker Backup='true'>http://a/ann</Tracker><Tracker>http://b/ann</Tracker>"
        "<Tracker Backup='true'>http://c/ann</Tracker><Tracker>http://d/ann</Tracker></TrackerList>");
    task_link_t link;
    ASSERT_TRUE(link.load(node));
    // The leading backup a has no tier to join and opens one; b opens the second, c joins it, and
    // d opens the third. The address in the attribute does not appear, because the list gave
    // trackers.
    EXPECT_EQ((tiers_t{{"http://a/ann"}, {"http://b/ann", "http://c/ann"}, {"http://d/ann"}}), link.tiers);
    // The item x is not a number and is skipped, without losing the 5 after it.
    EXPECT_EQ((std::vector<std::int32_t>{3, 5}), link.selected_files);

    xml_node_t empty_list;
    parse(empty_list, "QmtpUrl='qm://bt/x' QmtpInfoHash='" + hash_hex + "' Tracker='http://attr/ann'",
          "<TrackerList/>");
    // The same record is loaded again while it still holds three tiers, so this also shows that a
    // load replaces the tiers instead of adding to them.
    ASSERT_TRUE(link.load(empty_list));
    EXPECT_EQ((tiers_t{{"http://attr/ann"}}), link.tiers);
}

}  // namespace
