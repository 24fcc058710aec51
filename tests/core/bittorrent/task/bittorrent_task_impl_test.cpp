// The engine operations a task wrapper reaches: save location, file
// priorities, snapshots, launch state, a task known only by its link, and
// the owner's say on checking existing data.
#include "core/bittorrent/task/bittorrent_task_map.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"

#include <filesystem>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;
namespace fs = std::filesystem;

class TaskEngineTest : public BitTorrentTaskTest {
protected:
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        torrent_ = make_torrent({{"a.bin", std::string(70000, 'a')}, {"d/b.bin", std::string(30000, 'b')}});
        ASSERT_TRUE(load(torrent_));
    }
    void present(std::int32_t first, std::int32_t last) {
        for (std::int32_t p = first; p <= last; ++p) pieces().set_state(p, piece_verified);
        pieces().recompute_present_bytes();
    }
    std::string torrent_;
};

TEST_F(TaskEngineTest, TheSaveLocation) {
    const std::wstring changed = L"task directory/filename changed, hash check is scheduled before download.";
    owner_->set_save_path({dir_.wfile("save"), L"content", false});
    pump();
    EXPECT_FALSE(has_line(changed));
    // Without data on disk a new place needs no check.
    owner_->set_save_path({dir_.wfile("save"), L"other", false});
    pump();
    EXPECT_EQ(hash_reason_none, task().hash_reason());
    fs::create_directories(dir_.file("save/other"));
    write_bytes(dir_.file("save/other/a.bin.qm!"), "x");  // a fresh place: unfinished names
    // Whether a file lay at the place left is looked at on the storage
    // thread: told by its message.
    owner_->set_save_path({dir_.wfile("save"), L"content", false});
    EXPECT_EQ(hash_reason_none, task().hash_reason());
    pump();
    EXPECT_TRUE(has_line(changed));
    EXPECT_EQ(hash_reason_location_changed, task().hash_reason());

    owner_->set_save_path({L" \t" + dir_.wfile("elsewhere") + L"\r\n", L" content ", false});
    EXPECT_EQ(dir_.wfile("elsewhere"), task().save_folder());
    EXPECT_EQ(L"content", task().save_name());
    EXPECT_EQ(dir_.wfile("elsewhere") + L"/content", pieces().storage().save_path());
    owner_->set_save_path({L"", L"content", false});  // refused
    EXPECT_EQ(dir_.wfile("elsewhere"), task().save_folder());

    // The owner declares the data complete.
    owner_->set_save_path({dir_.wfile("save"), L"content", true});
    pump();
    EXPECT_TRUE(task().piece_manage().is_complete());
    EXPECT_FALSE(task().finish_date().is_not_a_date_time());
}

TEST_F(TaskEngineTest, FilePrioritiesAcrossACompleteSelection) {
    owner_->set_file_priorities({{1, 2, -1}});
    // The first file downloaded: its data on disk, its pieces present.
    fs::create_directories(dir_.file("save/content"));
    write_bytes(dir_.file("save/content/a.bin"), std::string(70000, 'a'));
    present(0, 2);
    EXPECT_EQ(1000u, pieces().selection_permille());
    owner_->take_notices();
    task().set_completion_posted(true);
    // With data of its own the stopped task's files are prepared for each
    // change on the storage thread: the change and its notices follow.
    owner_->set_file_priorities({{1, 2, 0}});
    pump();
    EXPECT_EQ((std::vector<int>{task_notify_incomplete_again, task_notify_selection_reopened}), owner_->take_notices());
    EXPECT_FALSE(task().completion_posted());
    EXPECT_EQ(0, pieces().storage().file(1).priority());
    owner_->set_file_priorities({{1, 2, -1}});
    pump();
    EXPECT_EQ((std::vector<int>{task_notify_complete_by_selection, task_notify_selection_finished}),
              owner_->take_notices());
    owner_->set_file_priorities({{0, 1, 2}});
    pump();
    EXPECT_TRUE(owner_->take_notices().empty());
}

TEST_F(TaskEngineTest, InformationAndStatus) {
    task_info_t info;
    owner_->get_task_info(info);
    EXPECT_EQ(task().info_hash(), info.info_hash);
    EXPECT_EQ(L"content", info.torrent_name);
    EXPECT_EQ(L"content", info.display_name);
    EXPECT_EQ(0, info.stand_alone);
    EXPECT_EQ(100000u, info.total_size);
    EXPECT_EQ(4, info.piece_count);
    EXPECT_EQ(32768, info.piece_length);
    context_->bt.upload_rate_max = 800;
    owner_->get_task_info(info);
    EXPECT_EQ((std::array<std::int32_t, 3>{0, 800, 0}), info.rate_figures);

    present(0, 2);
    parts_.pool->counters.data_upload = 50;
    parts_.pool->counters.data_download = 100;
    task_status_t status;
    owner_->get_task_status(status);
    EXPECT_EQ(50, status.share_ratio);
    EXPECT_EQ(100000 - 98304, status.bytes_left);
    EXPECT_EQ(983, status.progress);
    EXPECT_EQ(-1, status.remaining_seconds);
    owner_->extra_uploaded = 50;
    parts_.pool->stats.receive_rate = 1000;
    owner_->get_task_status(status);
    EXPECT_EQ(100, status.uploaded);
    EXPECT_EQ(100, status.share_ratio);
    EXPECT_EQ(1, status.remaining_seconds);
    // Nothing useful downloaded: the ratio falls back to the size.
    parts_.pool->counters.error_bytes = 100;
    owner_->get_task_status(status);
    EXPECT_EQ(0, status.share_ratio);  // 100 * 100 / 100000

    std::vector<task_file_t> files;
    owner_->get_file_list(files);
    ASSERT_EQ(2u, files.size());
    EXPECT_EQ(L"d/b.bin", files[1].relative_path);
    EXPECT_EQ(1000, files[0].progress_permille);
    pieces().storage().file(0).set_priority(-1);
    owner_->get_file_list(files);
    EXPECT_EQ(0, files[0].progress_permille);  // a skipped file shows none
}

TEST_F(TaskEngineTest, LaunchStateOfASingleFile) {
    make_task();
    ASSERT_TRUE(load(make_torrent({{"setup.exe", std::string(40000, 'e')}}, ""), L"setup.exe"));
    EXPECT_EQ(0, owner_->get_launch_state());
    present(0, 1);
    EXPECT_EQ(3, owner_->get_launch_state());
}

TEST_F(TaskEngineTest, ATaskKnownByItsLinkFetchesItsTorrentWhileRunning) {
    make_task();
    owner_->start_torrent_download();
    ASSERT_NE(nullptr, parts_.fetch);
    EXPECT_FALSE(owner_->has_metadata());
    task_link_t link;
    link.link = "magnet:?xt=urn:btih:0101010101010101010101010101010101010101";
    link.info_hash.bytes.fill(1);
    link.tiers = {{"http://a/announce", "http://b/announce"}};
    link.size = 5000;
    link.fetching_torrent = true;
    owner_->set_link_info(link);
    task_status_t status;
    owner_->get_task_status(status);
    EXPECT_EQ(task_error_fetching_torrent, status.error);
    EXPECT_EQ(5000, status.selected_size);
    EXPECT_EQ(5000, status.bytes_left);
    EXPECT_EQ(0, status.progress);

    parts_.take();
    start();
    EXPECT_EQ(task_state_run, task().state());
    EXPECT_EQ(link.info_hash, task().info_hash());
    EXPECT_EQ(&task(), task_map_find(link.info_hash));
    EXPECT_EQ((call_list{"p2sp clear_run_query_flags", "fetch start",
                         "tracker set_trackers_from_text http://a/announce;|http://b/announce; dht",
                         "tracker update_pseudo_trackers", "tracker announce started", "pool peer_clear_all",
                         // the peers-only load of the detail file hands the link's tiers on instead
                         "tracker set_trackers_from_text http://a/announce;|http://b/announce; dht", "pool start",
                         "pool limits 0 0"}),
              parts_.take());
    EXPECT_FALSE(task().has_run());
    stop();
    EXPECT_EQ((call_list{"fetch stop", "pool stop", "tracker announce stopped"}), parts_.take());
}

TEST_F(TaskEngineTest, TheOwnerMayBeAskedBeforeExistingDataIsChecked) {
    fs::create_directories(dir_.file("save/content"));
    write_bytes(dir_.file("save/content/a.bin"), std::string(70000, 'a'));
    context_->ask_before_hash = true;
    owner_->admit = false;
    owner_->start();
    // Asked once the start's look at the files is back.
    ASSERT_TRUE(pump_until([&] { return owner_->requests > 0; }));
    owner_->take_notices();
    new_events();
    task().task_state_move_on();
    EXPECT_EQ(task_state_stop, task().state());
    EXPECT_EQ((std::vector<int>{task_notify_start, task_notify_state_action_finished}), owner_->take_notices());
    EXPECT_EQ(std::vector<int>{task_state_stop}, task().request_queue());
    EXPECT_EQ((std::vector<int>{event_task_started, event_torrent_load}), new_events());

    // The owner says: skip the check.
    task().set_owner_hash_answer(2);
    owner_->admit = true;
    start();
    EXPECT_EQ(task_state_run, task().state());
    const std::vector<int> events = new_events();
    EXPECT_EQ(1, std::count(events.begin(), events.end(), int(event_hash_check_skipped)));
    EXPECT_EQ(0, task().owner_hash_answer());
    stop();

    // With checks of existing data switched off the data is taken as it is.
    make_task();
    ASSERT_TRUE(load(torrent_));
    context_->hash_check_existing = false;
    context_->ask_before_hash = false;
    seen_events_ = 0;
    start();
    EXPECT_EQ(task_state_run, task().state());
    const std::vector<int> second = new_events();
    EXPECT_EQ(1, std::count(second.begin(), second.end(), int(event_hash_check_skipped)));
    EXPECT_EQ(0, std::count(second.begin(), second.end(), int(event_hash_check_started)));
}

}  // namespace
}  // namespace qv_test
