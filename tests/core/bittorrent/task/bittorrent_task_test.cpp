// What a BitTorrent task makes of its piece manager's notices, and the
// queries its peers, sources and owner ask of it.
#include "core/bittorrent/storage/storage_thread.h"
#include "core/common/core_globals.h"
#include "tests/core/bittorrent/task/bittorrent_task_fixture.h"

#include <cerrno>

namespace qv_test {
namespace {

using namespace Core_BitTorrent;

class TaskNoticeTest : public BitTorrentTaskTest {
protected:
    void SetUp() override {
        BitTorrentTaskTest::SetUp();
        torrent_ = make_torrent({{"a.bin", std::string(70000, 'a')}, {"d/b.bin", std::string(30000, 'b')}});
        ASSERT_TRUE(load(torrent_));
        parts_.take();
        new_events();
    }
    std::string torrent_;
};

TEST_F(TaskNoticeTest, FileErrorsStopTheTaskAndTellTheOwner) {
    owner_->admit = false;
    struct case_t {
        const char* what;
        int error;  // errno on the second file; 0 none
        std::vector<int> notices;
    };
    const std::vector<case_t> cases = {
        {"a fault without an error is none", 0, {}},
        {"disk full", ENOSPC, {task_notify_disk_full, task_notify_file_error}},
        {"quota exceeded counts as a full disk", EDQUOT, {task_notify_disk_full, task_notify_file_error}},
        {"another error", EACCES, {task_notify_file_error}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // A task of its own: a fault told stands for every later one until
        // the next start.
        make_task();
        ASSERT_TRUE(load(torrent_));
        owner_->admit = false;
        parts_.take();
        new_events();
        const boost::system::error_code error(c.error, boost::system::system_category());
        const int requests = owner_->requests;
        owner_->take_notices();
        const std::wstring path =
            Core_Common::path_native_string(Core_Common::to_path(pieces().storage().file(1).disk_path()));
        task().on_file_error(make_disk_fault(path, error));
        pump();
        EXPECT_EQ(c.notices, owner_->take_notices());
        if (c.error == 0) {
            EXPECT_TRUE(new_events().empty());
            EXPECT_TRUE(task().request_queue().empty());
            EXPECT_EQ(requests, owner_->requests);
            continue;
        }
        EXPECT_EQ(std::vector<int>{event_file_error_stop}, new_events());
        EXPECT_NE(std::wstring::npos, texts(event_file_error_stop)
                                          .back()
                                          .find(L"FILE_NAME=d/b.bin|ERROR_MSG=" +
                                                Core_Common::utf8_to_wide(error.message()) + L"|"));
        // The fault is the task's current one and was handed to the owner;
        // the next start checks the data.
        EXPECT_EQ(path, task().last_disk_fault().path);
        EXPECT_EQ(error, pieces().file_error());
        ASSERT_FALSE(owner_->faults.empty());
        EXPECT_EQ(path, owner_->faults.back().path);
        EXPECT_EQ(error, owner_->faults.back().error);
        // The same fault again while it is current adds nothing.
        task().on_file_error(make_disk_fault(path, error));
        pump();
        EXPECT_TRUE(owner_->take_notices().empty());
        EXPECT_TRUE(task().check_after_fault());
        EXPECT_EQ(std::vector<int>{task_state_stop}, task().request_queue());
        EXPECT_EQ(requests + 1, owner_->requests);  // the posted request asked the owner
        // Another fault after it was told is part of it: only logged.
        task().on_file_error(make_disk_fault(path + L".other", error));
        pump();
        EXPECT_TRUE(owner_->take_notices().empty());
        EXPECT_TRUE(has_line(L"[DEBUG] disk fault after the stop: "));
        task().clear_request_queue();
    }
}


TEST_F(TaskNoticeTest, PieceNoticesReachThePeersTheCountersAndTheLog) {
    const std::int32_t last = static_cast<std::int32_t>(pieces().piece_count()) - 1;
    task().on_piece_failed(last);
    EXPECT_EQ(100000u - 3 * 32768u, parts_.pool->counters.error_bytes);  // the short last piece
    task().on_data_discarded(2, 1, 1536, 77);
    EXPECT_EQ(1536u, parts_.pool->counters.discard_bytes);
    EXPECT_TRUE(has_line(L"[DEBUG] downloaded data discard: 1 KB, slice: 2-1, peer_log_id: 77"));
    EXPECT_EQ(event_debug_warning, task().event_log().events().back().code);

    task().on_me_have_piece(1, true);
    task().on_me_have_piece(2, false);
    task().on_block_read(0, 0, 16384, nullptr);
    EXPECT_EQ((call_list{"pool request_piece 3", "pool announce_have 1 full", "pool announce_have 2 part",
                         "pool on_block_read 0"}),
              parts_.take());

    for (const auto& [kind, error] : std::vector<std::pair<int, int>>{
             {0, task_error_layout}, {1, task_error_no_pieces}, {2, task_error_piece_length}}) {
        task().on_task_event(kind);
        EXPECT_EQ(error, task().error_code());
        EXPECT_EQ(std::vector<int>{event_torrent_load_failed}, new_events());
    }

    owner_->take_notices();
    task().on_progress_changed();
    task().on_file_event({1, 5});
    EXPECT_EQ((std::vector<int>{task_notify_piece_manager, task_notify_file}), owner_->take_notices());
    EXPECT_EQ(std::vector<int>{event_file_completed}, new_events());  // 5 is no file
    EXPECT_NE(std::wstring::npos, texts(event_file_completed)[0].find(L"FILE_NAME=d/b.bin|"));
    EXPECT_EQ(call_list{"p2sp schedule_reconnect"}, parts_.take());
    pump();  // the sources of the files stop from a message
    EXPECT_EQ(call_list{"p2sp stop_file_sources 1 5"}, parts_.take());
}

TEST_F(TaskNoticeTest, ATaskWithoutP2SPClientOrPeerPoolStillLogsAndNotifies) {
    parts_.with_p2sp = false;
    parts_.with_pool = false;
    make_task();
    ASSERT_TRUE(load(torrent_));
    parts_.take();
    task().on_file_event({0});
    task().on_piece_failed(0);
    task().on_data_discarded(0, 0, 100, 1);
    task().on_me_have_piece(0, true);
    pump();
    EXPECT_TRUE(parts_.take().empty());
    EXPECT_EQ(1u, texts(event_file_completed).size());
    EXPECT_EQ(std::vector<int>{task_notify_file}, owner_->take_notices());
}

TEST_F(TaskNoticeTest, PlayableFilesAreFoundFromCompleteOrPreviewedFiles) {
    make_task();
    ASSERT_TRUE(load(make_torrent({{"a.swf", std::string(32768, 's')}, {"b.avi", std::string(32768, 'v')}})));
    PieceManageData& d = pieces();
    const auto present = [&](std::int32_t piece) {
        d.set_state(piece, piece_verified);
        d.recompute_present_bytes();
        task().mark_playable_stale();
    };
    EXPECT_FALSE(task().has_playable_file());
    present(1);  // the video is complete, but the incomplete ".swf" before it ends the walk
    EXPECT_FALSE(task().has_playable_file());
    d.storage().file(0).set_priority(-1);  // a skipped file is not looked at
    task().mark_playable_stale();
    EXPECT_TRUE(task().has_playable_file());
    d.storage().file(0).set_priority(0);
    present(0);
    EXPECT_TRUE(task().has_playable_file());
    // The answer is cached until something marks it stale.
    d.set_state(0, piece_missing);
    d.set_state(1, piece_missing);
    d.recompute_present_bytes();
    EXPECT_TRUE(task().has_playable_file());
    task().on_piece_failed(0);
    EXPECT_FALSE(task().has_playable_file());
}

TEST_F(TaskNoticeTest, SmallQueries) {
    EXPECT_EQ(dir_.wfile("save") + L"/content/content.piece_part.qm!", task().piece_part_path());

    const std::wstring language = Core_Common::core_globals.language;
    task().set_owner_restricted(true);
    Core_Common::core_globals.language = L"en_US";
    EXPECT_FALSE(task().is_restricted());
    Core_Common::core_globals.language = L"zh_CN";
    EXPECT_TRUE(task().is_restricted());
    task().set_owner_restricted(false);
    EXPECT_FALSE(task().is_restricted());
    task().set_service_restricted(true);
    EXPECT_TRUE(task().is_restricted());
    Core_Common::core_globals.language = language;

    change_options([&](task_options_t& options) { options.enable_super_seeding = true; });
    EXPECT_FALSE(task().is_super_seeding());
    task().mark_data_complete();
    EXPECT_TRUE(task().is_super_seeding());
    EXPECT_TRUE(task().skip_existing_file_check());
    EXPECT_FALSE(task().finish_date().is_not_a_date_time());

    context_->bt.upload_rate_max = 7000;
    task().apply_rate_limits();
    change_options([&](task_options_t& options) {
        options.task_spec_config = true;
        options.upload_rate_max = 300;
        options.download_rate_max = 900;
    });
    task().apply_rate_limits();
    EXPECT_EQ((call_list{"pool limits 7000 0", "pool limits 300 900"}), parts_.take());
}

// Requesters stop asking for slices while much data waits to be written and
// resume only once little does. The storage thread's worker is not started
// here, so posted writes stay pending.
class TaskThrottleTest : public TaskNoticeTest {
protected:
    TaskThrottleTest() { start_storage_worker_ = false; }
    void pend(std::uint64_t bytes) {
        storage_write_request_t write;
        write.storage = &pieces().storage();
        write.length = static_cast<std::uint32_t>(bytes);
        write.data = Core_Common::shared_bytes::zeros(bytes);
        thread_->post_write(std::move(write));
    }
    int lines(const std::wstring& text) {
        int n = 0;
        for (const auto& e : task().event_log().events()) n += e.text.find(text) != std::wstring::npos;
        return n;
    }
};

TEST_F(TaskThrottleTest, PendingWritesThrottleWithHysteresis) {
    const std::wstring stop_line = L"cache size in flushing > 50MB, stop requsting slices.";
    const std::wstring resume_line = L"cache size in flushing < 10MB, resume requsting slices.";
    context_->disk.write_stop_mib = 2;
    context_->disk.write_resume_mib = 1;
    pend(1048575);  // whole MiB pending: 0
    EXPECT_FALSE(task().cache_over_limit());
    EXPECT_TRUE(task().cache_below_resume());
    pend(1);  // 1
    EXPECT_FALSE(task().cache_over_limit());
    EXPECT_FALSE(task().cache_below_resume());
    pend(1048575);  // 2 MiB less one byte: still 1
    EXPECT_FALSE(task().cache_over_limit());
    pend(1);  // exactly 2 MiB
    EXPECT_TRUE(task().cache_over_limit());
    EXPECT_TRUE(task().cache_over_limit());
    EXPECT_EQ(1, lines(stop_line));
    EXPECT_EQ(0, lines(resume_line));

    // 2 MiB pending against a resume threshold of 3: one byte less than
    // the threshold resumes, with one line.
    context_->disk.write_resume_mib = 2;
    EXPECT_FALSE(task().cache_below_resume());
    context_->disk.write_resume_mib = 3;
    EXPECT_TRUE(task().cache_below_resume());
    EXPECT_TRUE(task().cache_below_resume());
    EXPECT_EQ(1, lines(resume_line));

    // A stop threshold of 0 never throttles; a resume threshold of 0 always
    // resumes and leaves the flag alone.
    context_->disk.write_stop_mib = 0;
    EXPECT_FALSE(task().cache_over_limit());
    context_->disk.write_stop_mib = 1;
    EXPECT_TRUE(task().cache_over_limit());
    context_->disk.write_resume_mib = 0;
    EXPECT_TRUE(task().cache_below_resume());
    context_->disk.write_stop_mib = 1;
    EXPECT_TRUE(task().cache_over_limit());
    EXPECT_EQ(2, lines(stop_line));  // still throttled: no new line
    EXPECT_EQ(1, lines(resume_line));
}

TEST_F(TaskNoticeTest, DestroyingATaskOutsideStopEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    owner_->start();
    pump();
    ASSERT_EQ(task_state_run, task().state());
    EXPECT_DEATH(owner_->destroy_task(), "");
}

}  // namespace
}  // namespace qv_test
