/*
 * Checks a BitTorrent task on both sides of loading its engine. A cached record answers for
 * status, names and sizes until a call needs the engine; loading hands the record over, and
 * unloading fills a new one from the engine's figures. Engine, pool and callback calls land in one
 * shared log, so the tests compare which calls were made and in what order. Engine notices act
 * partly at once and partly through posts that run when dispatch() is called. The pool's share of
 * those notices also needs the task-manage module initialised, so such tests bracket their work
 * with do_initialize and do_uninitialize.
 */
#include "core/taskmanage/task_bit_torrent.h"

#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_pool.h"
#include "tests/core/taskmanage/task_manage_fakes.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Core_BitTorrent::task_info_t;
using Core_BitTorrent::task_status_t;
using Core_TaskManage::TaskBasic;
using Core_TaskManage::TaskBitTorrent;
using Core_TaskManage::task_cache_t;
using qv_test::call_log;

class TaskBitTorrentTest : public qv_test::TaskManageFixture {
protected:
    // A BitTorrent task as read from the list: cached, no engine.
    TaskBasic* add_cached() {
        // The raw pointer goes to the pool and no test deletes it. After pool.remove_all_tasks()
        // the returned pointer must not be used again.
        auto* task = new TaskBasic(Core_TaskManage::task_type_bittorrent);
        pool.add_task(task);
        return task;
    }
};

// One row holds the cached figures followed by the snapshot they must give. Rows are filled by
// position, so a new field has to be added to every row at the same place.
struct cached_case {
    const char* what;
    std::uint64_t size, selected, left, downloaded, uploaded, rubbish, discarded;
    // Decides which figures count: with a link set, link_size is reported as both selected and
    // left, and the plain sizes are not used.
    const char* link;  // non-empty: still waiting for the .torrent
    bool fetching;
    std::uint64_t link_size;
    // expected
    std::int32_t error;
    // Signed on the way out, while the cached inputs are unsigned 64-bit.
    std::int64_t selected_out, left_out;
    // Progress is in thousandths, so 1000 means complete; the ratio is in percent, so 200 means
    // twice as much sent as received.
    std::int32_t progress_all, progress, share_ratio;
};

// Progress over everything is (size - left) / size, and plain progress uses the selected size
// instead. The second row gives (1000 - 200) / 1000 = 800 and (800 - 200) / 800 = 750. Its ratio
// divides by the useful download only: 350 * 100 / (700 - 100 - 100) = 70. In the third row the
// useful download is 50 - 30 - 20 = 0, so the size takes its place: 250 * 100 / 1000 = 25. An
// empty task counts as complete, at 1000.
TEST_F(TaskBitTorrentTest, CachedStatusSnapshotTable) {
    const cached_case cases[] = {
        {"nothing to fetch", 0, 0, 0, 0, 0, 0, 0, "", false, 0, 0, 0, 0, 1000, 1000, 0},
        {"part done, ratio over useful download", 1000, 800, 200, 700, 350, 100, 100, "", false, 0,
         0, 800, 200, 800, 750, 70},
        {"no useful download: ratio over the size", 1000, 1000, 1000, 50, 250, 30, 20, "", false, 0,
         0, 1000, 1000, 0, 0, 25},
        {"complete", 4096, 4096, 0, 4096, 8192, 0, 0, "", false, 0, 0, 4096, 0, 1000, 1000, 200},
        {"left above the size (edited list) reads 0, not a wrapped figure", 100, 100, 250, 0, 0, 0, 0, "",
         false, 0, 0, 100, 250, 0, 0, 0},
        {"a huge upload saturates the ratio instead of wrapping", 1000, 1000, 0, 1000, 1ull << 62, 0, 0, "",
         false, 0, 0, 1000, 0, 1000, 1000, std::numeric_limits<std::int32_t>::max()},
        {"link, .torrent being fetched", 0, 0, 0, 0, 0, 0, 0, "qm://bt/x", true, 5000, 9, 5000, 5000, 0, 0, 0},
        {"link, not fetching", 0, 0, 0, 0, 0, 0, 0, "qm://bt/x", false, 5000, 0, 5000, 5000, 0, 0, 0},
    };
    for (const cached_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh task for each row, so no cached figure carries over from the row before.
        TaskBasic task(Core_TaskManage::task_type_bittorrent);
        task_cache_t* cache = task.torrent->cache();
        // A new task starts with a cache; ASSERT stops here rather than writing through null
        // below.
        ASSERT_NE(cache, nullptr);
        cache->size = c.size;
        cache->selected_size = c.selected;
        cache->bytes_left = c.left;
        cache->downloaded = c.downloaded;
        cache->uploaded = c.uploaded;
        cache->rubbish = c.rubbish;
        cache->discarded = c.discarded;
        cache->link.link = c.link;
        cache->link.fetching_torrent = c.fetching;
        cache->link.size = c.link_size;

        task_status_t s;
        s.download_rate = 77;  // the snapshot replaces every figure
        task.torrent->get_statistics(s);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.selected_size, c.selected_out);
        EXPECT_EQ(s.bytes_left, c.left_out);
        EXPECT_EQ(s.progress_all, c.progress_all);
        EXPECT_EQ(s.progress, c.progress);
        EXPECT_EQ(s.share_ratio, c.share_ratio);
        // Raw transfer totals pass through unchanged, even where the ratio is saturated or leaves
        // out rubbish and discarded bytes.
        EXPECT_EQ(s.downloaded, static_cast<std::int64_t>(c.downloaded));
        EXPECT_EQ(s.uploaded, static_cast<std::int64_t>(c.uploaded));
        EXPECT_EQ(s.download_rate, 0);
        EXPECT_EQ(s.bytes_done, 0);
        // A cached task has no first error to report, even in the row where s.error is 9.
        EXPECT_EQ(s.first_error.value(), 0);
        // A non-empty link is what marks the metadata as missing.
        EXPECT_EQ(task.torrent->has_metadata(), std::string(c.link).empty());
        // Finishing follows the progress of the selected files, so a task with unselected data
        // left over can still be finished.
        EXPECT_EQ(task.is_finished(), c.progress == 1000);
    }
}

// Reads the same record twice, first with no link and then with one. Setting the link text is what
// switches the hash, path, names and size over to the link's own fields.
TEST_F(TaskBitTorrentTest, CachedInfoComesFromTheLinkWhileTheTorrentIsMissing) {
    TaskBasic task(Core_TaskManage::task_type_bittorrent);
    task_cache_t* cache = task.torrent->cache();
    cache->info_hash.bytes.fill(0x11);
    cache->torrent_path = L"/t/a.torrent";
    cache->save_folder = L"/down";
    cache->save_name = L"Album";
    cache->description = L"notes";
    cache->size = 900;
    cache->anonymous = true;
    cache->stand_alone = true;
    cache->create_date = boost::posix_time::ptime(boost::gregorian::date(2011, 3, 15));

    task_info_t info;
    task.torrent->get_task_info(info);
    EXPECT_EQ(info.info_hash, cache->info_hash);
    EXPECT_EQ(info.torrent_path, L"/t/a.torrent");
    // Without a link, the torrent name and the display name both come from the save name.
    EXPECT_EQ(info.torrent_name, L"Album");
    EXPECT_EQ(info.display_name, L"Album");
    EXPECT_EQ(info.comment, L"notes");
    EXPECT_EQ(info.total_size, 900u);
    EXPECT_EQ(info.code_page, 65001);
    EXPECT_EQ(info.engine_figure1, 1);
    EXPECT_EQ(info.engine_figure2, 1);
    EXPECT_TRUE(info.anonymous());
    EXPECT_EQ(info.stand_alone, 1);
    EXPECT_EQ(info.create_date, cache->create_date);
    // Dates the cache cannot supply must be marked as not set, so that they are not mistaken for
    // real ones.
    EXPECT_TRUE(info.finish_date.is_not_a_date_time());
    EXPECT_TRUE(info.torrent_creation_date.is_not_a_date_time());
    EXPECT_EQ(task.create_date(), cache->create_date);

    // The link is stored as UTF-8 bytes: c3 a9 is one accented letter, and must come back below as
    // the single wide character 00e9 rather than as two.
    cache->link.link = "qm://bt/\xc3\xa9t\xc3\xa9";
    cache->link.info_hash.bytes.fill(0x22);
    cache->link.name = L"Link name";
    cache->link.display_name = L"Shown";
    cache->link.size = 1234;
    // The info object is reused on purpose: values left from the first call must be overwritten by
    // those of the link.
    task.torrent->get_task_info(info);
    EXPECT_EQ(info.info_hash, cache->link.info_hash);
    EXPECT_EQ(info.torrent_path, L"qm://bt/\u00e9t\u00e9");
    EXPECT_EQ(info.torrent_name, L"Link name");
    EXPECT_EQ(info.display_name, L"Shown");
    EXPECT_EQ(info.total_size, 1234u);
    EXPECT_EQ(task.display_name(), L"Shown");
}

struct load_case {
    const char* what;
    const wchar_t* folder;
    const wchar_t* name;
    const char* link;
    // The exact engine calls in order; an extra, missing or swapped call fails the row.
    std::vector<std::string> expected;
};

// Asking for the file list forces the load. Paths go in first, then the save path if there is a
// name, then the link steps, and the detail file is loaded last, when the engine already knows
// where everything is.
TEST_F(TaskBitTorrentTest, LoadingTheEngineHandsItTheCachedRecord) {
    const load_case cases[] = {
        {"folder and name, has metadata", L"/down", L"Album", "",
         {"set_torrent_path /t/a.torrent", "set_detail_file_path /t/a.xml", "set_save_path /down|Album|false",
          "task_detail_file_load"}},
        {"no name: no save path", L"/down", L"", "",
         {"set_torrent_path /t/a.torrent", "set_detail_file_path /t/a.xml", "task_detail_file_load"}},
        {"link task: the fetch starts and gets the link", L"/down", L"Album", "qm://bt/abc",
         {"set_torrent_path /t/a.torrent", "set_detail_file_path /t/a.xml", "set_save_path /down|Album|false",
          "start_torrent_download", "set_link_info qm://bt/abc", "task_detail_file_load"}},
    };
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before the task exists, so the comparison covers everything from construction to
        // the end of the load.
        log.clear();
        TaskBasic task(Core_TaskManage::task_type_bittorrent);
        task_cache_t* cache = task.torrent->cache();
        cache->torrent_path = L"/t/a.torrent";
        cache->detail_path = L"/t/a.xml";
        cache->save_folder = c.folder;
        cache->save_name = c.name;
        cache->link.link = c.link;

        std::vector<Core_BitTorrent::task_file_t> files;
        task.torrent->get_file_list(files);  // needs the engine
        EXPECT_EQ(log, c.expected);
        // Cache and engine replace each other: once the engine is loaded, cache() returns null, so
        // a pointer taken earlier must not be used.
        EXPECT_EQ(task.torrent->cache(), nullptr);
        EXPECT_TRUE(task.torrent->has_engine());
        EXPECT_EQ(task.torrent->has_metadata(), std::string(c.link).empty());
    }
}

// If no engine can be made, the load must not discard the record, because it is then the sole copy
// of the task's state.
TEST_F(TaskBitTorrentTest, WithoutAnEngineTheCachedRecordIsKept) {
    // An empty factory means no engine can be created. It is set through the class and not through
    // a task, so it has to be in place before the call that needs the engine.
    Core_BitTorrent::BitTorrentTaskWrapper::set_engine_factory({});
    TaskBasic task(Core_TaskManage::task_type_bittorrent);
    task.torrent->cache()->save_name = L"Kept";
    // Would normally load the engine; here it has to fall back to zero files.
    EXPECT_EQ(task.get_file_count(), 0u);
    ASSERT_NE(task.torrent->cache(), nullptr);
    EXPECT_EQ(task.display_name(), L"Kept");
}

// The engine is given known figures, unloaded, and the new cache compared with them. A figure not
// copied during the unload would be lost to the task until the engine is loaded again.
TEST_F(TaskBitTorrentTest, UnloadingFillsTheCacheFromTheEngine) {
    // Must be set before create_task(), since that is when the engine is made and filled.
    prepare_engine = [](qv_test::FakeEngine& e) {
        e.info.info_hash.bytes.fill(0x33);
        e.info.torrent_path = L"/t/b.torrent";
        e.info.detail_path = L"/t/b.xml";
        e.info.save_folder = L"/down";
        e.info.save_name = L"B";
        e.info.comment = L"c";
        e.info.publisher = L"p";
        e.info.publisher_url = "http://p/";
        e.info.total_size = 1000;
        e.info.stand_alone = 1;
        // This flag is what comes back as the cache's anonymous setting below.
        e.info.option_flags[4] = true;
        e.status.selected_size = 600;
        e.status.bytes_left = 150;
        e.status.downloaded = 500;
        e.status.uploaded = 900;
        e.status.rubbish = 20;
        e.status.discarded = 30;
        // Kept in the cache as preview_state, from which get_launch_state() answers once the
        // engine is gone.
        e.launch_state = 2;
    };
    TaskBasic task(Core_TaskManage::task_type_bittorrent);
    task.torrent->create_task();
    ASSERT_NE(engine, nullptr);
    task.torrent->destroy_task();
    EXPECT_EQ(engine, nullptr);
    // Fetched after the unload, since there is no cache while the engine is loaded.
    const task_cache_t* c = task.torrent->cache();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->info_hash.bytes[0], 0x33);
    EXPECT_EQ(c->torrent_path, L"/t/b.torrent");
    EXPECT_EQ(c->detail_path, L"/t/b.xml");
    EXPECT_EQ(c->description, L"c");
    EXPECT_EQ(c->publisher_url, "http://p/");
    EXPECT_EQ(c->size, 1000u);
    EXPECT_EQ(c->selected_size, 600u);
    EXPECT_EQ(c->bytes_left, 150u);
    EXPECT_EQ(c->uploaded, 900u);
    EXPECT_EQ(c->discarded, 30u);
    EXPECT_EQ(c->preview_state, 2);
    EXPECT_TRUE(c->stand_alone);
    EXPECT_TRUE(c->anonymous);
    EXPECT_EQ(task.torrent->get_launch_state(), 2);

    // The cached snapshot now answers from these figures.
    task_status_t s;
    task.torrent->get_statistics(s);
    // (600 - 150) / 600 of the selection gives 750, and (1000 - 150) / 1000 of the whole gives
    // 850.
    EXPECT_EQ(s.progress, 750);
    EXPECT_EQ(s.progress_all, 850);
    EXPECT_EQ(s.share_ratio, 200);  // 900 * 100 / (500 - 20 - 30)
}

// Splits what one notice code causes into calls made inside on_task_notify and calls that wait for
// dispatch().
struct notify_case {
    std::int32_t code;
    std::vector<std::string> direct;    // at once
    std::vector<std::string> posted;    // after the drain
};

// Fixes for each listed code who hears of it, when and in what order. Code 1 does both: the pool
// checks its queue at once and the callback hears later. Code 9 posts both steps, and the pool
// must come before the callback.
TEST_F(TaskBitTorrentTest, EngineNoticesReachPoolAndCallbackInOrder) {
    // The pool entries in the table appear only while the module is initialised.
    Core_TaskManage::InterfaceTaskManage module;
    module.do_initialize();
    const notify_case cases[] = {
        {0, {"pool download finished"}, {}},
        {1, {"pool queue-empty check"}, {"on_task_changed"}},
        {2, {}, {"on_hash_check_finished"}},
        {3, {}, {"on_piece_notice"}},
        {4, {}, {"on_disk_full"}},
        {6, {}, {}},  // the fault comes with on_disk_fault
        {7, {}, {"pool incomplete again"}},
        {8, {}, {"pool complete by selection"}},
        {9, {}, {"pool metadata arrived", "on_torrent_fetched"}},
        {10, {}, {}},
        {11, {}, {}},
        {12, {}, {"on_selection_finished"}},
        {13, {}, {"on_selection_reopened"}},
        {14, {}, {}},
        {15, {"on_selection_complete"}, {}},
        {16, {}, {}},
        {17, {}, {"on_task_start_notice"}},
    };
    TaskBasic* task = add_cached();
    for (const notify_case& c : cases) {
        SCOPED_TRACE(c.code);
        log.clear();
        task->torrent->on_task_notify(c.code);
        EXPECT_EQ(log, c.direct);
        // Emptied between the two checks so that the posted list holds only what dispatch() ran.
        log.clear();
        dispatch();
        EXPECT_EQ(log, c.posted);
    }
    module.do_uninitialize();
}

// The fault that stopped the engine reaches the callback with the notice.
TEST_F(TaskBitTorrentTest, DiskFaultReachesTheCallbackWithTheFault) {
    Core_TaskManage::InterfaceTaskManage module;
    module.do_initialize();
    TaskBasic* task = add_cached();
    // EROFS, a write to a read-only file system, is the error that must be classed as
    // disk_fault_read_only below.
    const Core_BitTorrent::disk_fault_t fault =
        Core_BitTorrent::make_disk_fault(L"/x/data.bin", boost::system::error_code(EROFS, boost::system::system_category()));
    log.clear();
    task->torrent->on_disk_fault(fault);
    EXPECT_TRUE(log.empty());  // posted
    dispatch();
    EXPECT_EQ(log, std::vector<std::string>{"on_file_error"});
    ASSERT_EQ(callback.faults.size(), 1u);
    EXPECT_EQ(callback.faults[0].path, L"/x/data.bin");
    EXPECT_EQ(callback.faults[0].error, fault.error);
    EXPECT_EQ(callback.faults[0].reason, Core_BitTorrent::disk_fault_read_only);
    module.do_uninitialize();
}

// Takes away one receiver at a time: the callback, the task, the callback again while a post is
// waiting, and last the module. The callback is put back after each part that clears it, since the
// later parts rely on it.
TEST_F(TaskBitTorrentTest, NoticesAreDroppedWithoutCallbackOrPoolOrTask) {
    Core_TaskManage::InterfaceTaskManage module;
    module.do_initialize();

    // No registered callback: nothing at all.
    Core_TaskManage::set_task_manage_callback(nullptr);
    TaskBasic* task = add_cached();
    // Codes 0, 1 and 15 act at once and 2 and 9 by post, so both routes are tried without a
    // callback.
    for (std::int32_t code : {0, 1, 2, 9, 15}) task->torrent->on_task_notify(code);
    dispatch();
    EXPECT_TRUE(log.empty());
    Core_TaskManage::set_task_manage_callback(&callback);

    // Posts of a task deleted before the drain never run.
    task->torrent->on_task_notify(2);
    task->torrent->on_task_notify(7);
    // Runs between posting and draining: the waiting posts refer to a task that is gone and must
    // not touch it.
    pool.remove_all_tasks();
    dispatch();
    EXPECT_TRUE(log.empty());

    // A callback cleared before the drain is not called.
    task = add_cached();
    task->torrent->on_task_notify(4);
    // Shows that the callback is looked up when the post runs and not when it is queued.
    Core_TaskManage::set_task_manage_callback(nullptr);
    dispatch();
    EXPECT_TRUE(log.empty());
    Core_TaskManage::set_task_manage_callback(&callback);

    // Without the module's working object the pool is left alone; the
    // callback still hears.
    module.do_uninitialize();
    task = add_cached();
    // Code 0 has only a pool action, so it leaves no trace here; code 9 loses its pool half and
    // keeps the callback half.
    task->torrent->on_task_notify(0);
    task->torrent->on_task_notify(9);
    dispatch();
    EXPECT_EQ(log, (call_log{"on_torrent_fetched"}));
}

TEST_F(TaskBitTorrentTest, FlagQuestionAndExtraUploadGoToCallbackAndOwner) {
    TaskBasic task(Core_TaskManage::task_type_bittorrent);
    Core_Common::sha1_hash_t hash;
    hash.bytes.fill(0xab);
    EXPECT_TRUE(task.torrent->query_task_flag(hash));
    EXPECT_EQ(log, (call_log{"query_task_flag " + hash.to_hex()}));
    Core_TaskManage::set_task_manage_callback(nullptr);
    // With nobody to ask, the answer is false.
    EXPECT_FALSE(task.torrent->query_task_flag(hash));

    task.extra_upload = 4242;
    EXPECT_EQ(task.torrent->get_extra_uploaded(), 4242u);
    // A torrent object without an owning task has no extra upload to read and must report 0.
    EXPECT_EQ(TaskBitTorrent(nullptr).get_extra_uploaded(), 0u);
}

// The request names the wanted state and the current one. With nothing queued they are equal, 1
// from 1; with targets queued it asks for 2 while the engine is still at 1.
TEST_F(TaskBitTorrentTest, AdmissionRequestCarriesQueuedAndCurrentState) {
    TaskBasic task(Core_TaskManage::task_type_bittorrent);
    task.torrent->create_task();
    ASSERT_NE(engine, nullptr);
    engine->state = Core_BitTorrent::task_state_run;
    log.clear();
    task.torrent->on_run_next_action();  // empty queue: the current state
    engine->targets = {Core_BitTorrent::task_state_hash, Core_BitTorrent::task_state_stop};
    task.torrent->on_run_next_action();
    EXPECT_EQ(log, (call_log{"admission 1 from 1", "admission 2 from 1"}));
    // The pool has to receive the owning task itself, not just matching state numbers.
    EXPECT_EQ(pool.last_request.task, &task);
}

}  // namespace
