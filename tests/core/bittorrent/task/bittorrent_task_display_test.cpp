// The display rows a task wrapper gives of a real task on a real torrent:
// its files (place in the torrent, suffix, digest and extra-source count,
// open state) and its trackers with the DHT row and the disabled reasons.
#include "core/bittorrent/files/file_entry.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"

#include <array>
#include <filesystem>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

class TaskDisplayTest : public BitTorrentTaskTest {
protected:
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        ASSERT_TRUE(load(make_torrent({{"a.bin", std::string(70000, 'a')}, {"d/b.bin", std::string(30000, 'b')}})));
    }
    std::vector<task_file_t> files() {
        std::vector<task_file_t> rows(3);
        owner_->get_file_list(rows);
        return rows;
    }
    CFileEntry& entry(std::size_t i) { return pieces().storage().file(i); }
};

TEST_F(TaskDisplayTest, FileRowsShowWhereEachFileLiesAndHowItIsOpen) {
    std::vector<task_file_t> rows = files();
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(0u, rows[0].offset);
    EXPECT_EQ(70000u, rows[0].size);
    EXPECT_EQ(70000u, rows[0].span);
    EXPECT_EQ(70000u, rows[1].offset);
    EXPECT_EQ(30000u, rows[1].size);
    for (const task_file_t& row : rows) {
        EXPECT_EQ(L"", row.unfinished_suffix);
        EXPECT_EQ(file_closed, row.open_state);
        EXPECT_EQ(-1, row.mirror_count);  // the torrent gives no file digests
        EXPECT_EQ(-1, row.unused_count);
    }

    // The extra-source count needs a file digest, extra sources allowed and
    // a public torrent.
    std::array<std::uint8_t, 20> hash = entry(1).file_hash();
    hash[5] = 0x42;
    entry(1).set_file_hash(hash);
    const struct {
        const char* name;
        bool http_ftp;
        bool is_private;
        int mirrors;
    } cases[] = {
        {"allowed", true, false, 0},
        {"switched off", false, false, -1},
        {"private", true, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        change_options([&](task_options_t& options) { options.enable_http_ftp = c.http_ftp; });
        task().set_private(c.is_private);
        rows = files();
        EXPECT_EQ(c.mirrors, rows[1].mirror_count);
        EXPECT_EQ(-1, rows[0].mirror_count);
        EXPECT_EQ(0x42, rows[1].file_hash[5]);
    }

    // The files get their places on disk from the save location. The new
    // place's look (which settles the unfinished suffixes, removing empty
    // files) is the storage thread's: waited for before the files are
    // opened here, as the task's own opens are queued behind it.
    owner_->set_save_path({dir_.wfile("save"), L"content", false});
    pump();
    ASSERT_TRUE(pieces().storage().open_files(false, {0, 1})) << Core_Common::wide_to_utf8(entry(0).full_path());
    ASSERT_TRUE(entry(1).make_read_only());
    entry(1).set_unfinished(true);
    rows = files();
    EXPECT_EQ(file_open_write, rows[0].open_state);
    EXPECT_EQ(file_open_read_only, rows[1].open_state);
    EXPECT_EQ(L".qm!", rows[1].unfinished_suffix);

    entry(0).close();
    entry(0).set_last_error(boost::system::errc::make_error_code(boost::system::errc::no_space_on_device));
    rows = files();
    EXPECT_EQ(file_closed_after_error, rows[0].open_state);
    EXPECT_EQ(entry(0).last_error(), rows[0].last_error);
    entry(1).close();
}

TEST_F(TaskDisplayTest, TrackerRowsFollowTheTasksSwitches) {
    parts_.tracker->figures = {
        {{"http://a/ann", 1, 5, 10, 3, 60, L"working"}, {"http://b/ann", 0, -1, 7, 0, 0, L""}},
        {{"http://c/ann", 2, 4, -1, 1, 30, L"failed"}},
    };
    const struct {
        const char* name;
        bool is_private;
        bool dht;
        bool anonymous;
        int dht_reason;  // 0: no DHT row
        std::wstring dht_status;
    } cases[] = {
        {"public with DHT", false, true, false, 0, L""},
        {"private, DHT on", true, true, false, 1, L"Disabled (Private Torrent)"},
        {"private and anonymous", true, false, true, 1, L"Disabled (Private Torrent)"},
        {"anonymous", false, false, true, 2, L"Disabled (Anonymous Download)"},
        {"DHT off", false, false, false, 3, L"Disabled (in task properties)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        task().set_private(c.is_private);
        change_options([&](task_options_t& options) {
            options.enable_dht_always = c.dht;
            options.enable_anonymous = c.anonymous;
        });
        task_tracker_tiers_rows_t tiers;
        owner_->get_tracker_list(tiers);
        std::size_t first = 0;
        if (c.dht_reason != 0) {
            ASSERT_EQ(3u, tiers.size());
            ASSERT_EQ(1u, tiers[0].size());
            EXPECT_EQ("DHT Network", tiers[0][0].url);
            EXPECT_EQ(c.dht_status, tiers[0][0].status);
            EXPECT_EQ(c.dht_reason, tiers[0][0].disabled);
            first = 1;
        } else {
            ASSERT_EQ(2u, tiers.size());
        }
        const std::vector<task_tracker_row_t>& tier = tiers[first];
        ASSERT_EQ(2u, tier.size());
        EXPECT_EQ("http://a/ann", tier[0].url);
        EXPECT_EQ(15, tier[0].peers);  // leechers and seeders
        EXPECT_EQ(7, tier[1].peers);   // seeders unknown: the leechers
        EXPECT_EQ(4, tiers[first + 1][0].peers);  // leechers unknown: the seeders
        EXPECT_EQ(60, tier[0].next_announce_seconds);
        EXPECT_EQ(1, tier[0].retries);
        EXPECT_EQ(3, tier[0].downloaded);
        const std::vector<const task_tracker_row_t*> rows = {&tier[0], &tier[1], &tiers[first + 1][0]};
        for (const task_tracker_row_t* row : rows) {
            EXPECT_EQ(c.anonymous ? 2 : 0, row->disabled);
            EXPECT_EQ(c.anonymous, row->status == L"Disabled (Anonymous Download)");
        }
        EXPECT_EQ(c.anonymous ? L"Disabled (Anonymous Download)" : L"working", tier[0].status);
    }
}

TEST_F(TaskDisplayTest, WithoutAnEngineTheListsAreEmpty) {
    owner_->destroy_task();
    std::vector<task_file_t> rows = files();
    EXPECT_TRUE(rows.empty());
    task_tracker_tiers_rows_t tiers(2);
    owner_->get_tracker_list(tiers);
    EXPECT_TRUE(tiers.empty());
    EXPECT_EQ(0, owner_->get_launch_state());
}

}  // namespace
}  // namespace qv_test
