/*
 * Takes the task-manage module through its lifecycle and checks the free functions that read and
 * change its task list and settings. Those functions work on state that exists between initialise
 * and uninitialise; outside that span they answer with null, zero, -1 or false. A task that is
 * accepted passes to the pool, while a refused one stays with the caller. The fixture's fakes
 * record calls in a shared log, so the order of its entries is part of what is checked.
 */
#include "core/taskmanage/interface_task_manage.h"

#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"
#include "tests/core/taskmanage/task_manage_fakes.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

namespace {

namespace task_manage = Core_TaskManage;
using Core_TaskManage::InterfaceTaskManage;
using Core_TaskManage::TaskBasic;
using Core_TaskManage::TaskPool;
using qv_test::call_log;

class InterfaceTaskManageTest : public qv_test::TaskManageFixture {
protected:
    // The pool owns the task once add_task accepts it, so the returned pointer must not be used
    // after the pool is emptied.
    TaskBasic* add(std::int32_t type = 0) {
        auto* t = new TaskBasic(type);
        EXPECT_TRUE(task_manage::add_task(t));
        return t;
    }
    InterfaceTaskManage module;
};

// Holds before the first initialise and again after an uninitialise, so calling it at both points
// shows that nothing is left over from the run between.
void expect_neutral() {
    EXPECT_EQ(task_manage::task_manage_settings(), nullptr);
    EXPECT_EQ(TaskPool::current(), nullptr);
    EXPECT_EQ(task_manage::task_count(), 0u);
    EXPECT_EQ(task_manage::task_at(0), nullptr);
    TaskBasic stray(1);
    EXPECT_EQ(task_manage::task_index(&stray), -1);
    auto* refused = new TaskBasic(1);
    EXPECT_FALSE(task_manage::add_task(refused));  // still the caller's
    delete refused;
    EXPECT_FALSE(task_manage::save_task_list());
    // Starts as a non-null value that is never dereferenced, so the null check below proves that a
    // failed search clears its output.
    task_manage::TaskBitTorrent* found = reinterpret_cast<task_manage::TaskBitTorrent*>(&stray);
    EXPECT_FALSE(task_manage::find_task_by_torrent_url("http://x/", found));
    EXPECT_EQ(found, nullptr);
    task_manage::stop_all_tasks();  // nothing to do, no crash
}

TEST_F(InterfaceTaskManageTest, AbsentModuleGivesNeutralResults) {
    expect_neutral();
    module.do_initialize();
    add();
    module.do_uninitialize();
    EXPECT_TRUE(pool.tasks.empty());  // the pool was emptied
    expect_neutral();
}

TEST_F(InterfaceTaskManageTest, SettingsStartWithTheirDefaultsAndKeepChanges) {
    module.do_initialize();
    task_manage::task_manage_settings_t* s = task_manage::task_manage_settings();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->share_ratio_limit, 100u);
    EXPECT_EQ(s->seed_count_limit, 1u);
    EXPECT_EQ(s->seeding_minutes, 10u);
    EXPECT_EQ(s->max_running_downloads, 0u);
    EXPECT_EQ(s->max_downloading_torrents, 0u);
    EXPECT_EQ(s->max_seeding_torrents, 0u);
    EXPECT_EQ(s->auto_start_rate, 0u);
    EXPECT_FALSE(s->auto_stop_seeding);
    EXPECT_TRUE(s->flag1);
    EXPECT_FALSE(s->flag2);
    EXPECT_TRUE(s->flag3);
    EXPECT_TRUE(s->task_list_path.empty());
    EXPECT_TRUE(s->torrent_folder.empty());

    s->max_downloading_torrents = 2;
    module.do_start();
    module.do_prepare_stop();
    module.do_stop();
    EXPECT_EQ(task_manage::task_manage_settings()->max_downloading_torrents, 2u);

    // A second initialise without uninitialise: fresh defaults, old tasks
    // deleted, counts cleared.
    add();
    // Gives queue 1 a count of 1, so that the second initialise has something to clear.
    task_manage::task_at(0)->set_queue_state(1);
    EXPECT_EQ(TaskPool::current()->queue_count(1), 1u);
    module.initialize();
    EXPECT_EQ(task_manage::task_manage_settings()->max_downloading_torrents, 0u);
    EXPECT_EQ(task_manage::task_count(), 0u);
    EXPECT_EQ(TaskPool::current()->queue_count(1), 0u);
    module.uninitialize();
}

TEST_F(InterfaceTaskManageTest, TimersRunTheChecksOnlyBetweenStartAndStop) {
    qv_test::FakeClock clock;
    module.do_initialize();
    const TaskPool* p = TaskPool::current();
    // An unarmed timer reports -1: initialise alone does not arm it.
    EXPECT_EQ(p->auto_stop_timer().remaining_seconds(), -1);
    module.do_start();
    EXPECT_EQ(p->auto_stop_timer().remaining_seconds(), 20);
    EXPECT_EQ(p->start_queue_timer().remaining_seconds(), 60);

    // A minute in steps of 100 ms.
    for (int i = 0; i < 601; ++i) {
        // 601 steps reach 60.1 seconds, one step beyond the minute. The 20-second timer has then
        // fired three times and the 60-second timer once, and the log expects the third stop check
        // ahead of the start check.
        clock.advance(100);
        Core_Common::TimerQueue::main()->tick();
    }
    EXPECT_EQ(log, (call_log{"pool auto stop check", "pool auto stop check", "pool auto stop check",
                             "pool auto start check"}));

    module.do_prepare_stop();
    module.do_stop();
    EXPECT_EQ(p->auto_stop_timer().remaining_seconds(), -1);
    EXPECT_EQ(p->start_queue_timer().remaining_seconds(), -1);
    // Two minutes would hold several periods of both timers, so an empty log shows that stopping
    // cancelled them.
    log.clear();
    clock.advance(120000);
    Core_Common::TimerQueue::main()->tick();
    EXPECT_TRUE(log.empty());
    module.do_uninitialize();
}

TEST_F(InterfaceTaskManageTest, TaskListLookups) {
    module.do_initialize();
    TaskBasic* a = add(0);
    TaskBasic* b = add(1);
    TaskBasic* c = add(2);
    EXPECT_EQ(task_manage::task_count(), 3u);
    EXPECT_EQ(task_manage::task_at(2), c);
    EXPECT_EQ(task_manage::task_at(3), nullptr);
    EXPECT_EQ(task_manage::task_index(a), 0);
    EXPECT_EQ(task_manage::task_index(b), 1);
    TaskBasic never(0);
    EXPECT_EQ(task_manage::task_index(&never), -1);
    EXPECT_FALSE(task_manage::add_task(nullptr));
    // Types 0, 1 and 2 were accepted above but 3 is refused, so this task still belongs to the
    // test and has to be deleted here.
    auto* odd = new TaskBasic(3);
    EXPECT_FALSE(task_manage::add_task(odd));
    delete odd;
    EXPECT_EQ(task_manage::task_count(), 3u);
    module.do_uninitialize();
}

TEST_F(InterfaceTaskManageTest, SavingNeedsAListPath) {
    module.do_initialize();
    // With the default empty path the call fails before it gets to the pool, as the empty log
    // shows.
    EXPECT_FALSE(task_manage::save_task_list());
    EXPECT_TRUE(log.empty());
    task_manage::task_manage_settings()->task_list_path = L"/cfg/tasks.xml";
    EXPECT_TRUE(task_manage::save_task_list());
    // The pool's own result is passed on. The failed save still reached the pool, hence two equal
    // log entries.
    pool.save_result = false;
    EXPECT_FALSE(task_manage::save_task_list());
    EXPECT_EQ(log, (call_log{"save_task_list /cfg/tasks.xml", "save_task_list /cfg/tasks.xml"}));
    module.do_uninitialize();
}

TEST_F(InterfaceTaskManageTest, FindsTheFirstTaskStillFetchingThatTorrentUrl) {
    module.do_initialize();
    // The fixture's engine pointer refers to the new engine only after create_task, so the
    // engine's URL has to be set last.
    auto loaded_with = [this](const char* link, const char* url) {
        TaskBasic* t = add(0);
        t->torrent->cache()->link.link = link;
        t->torrent->cache()->link.torrent_file_url = url;
        t->torrent->create_task();
        engine->link.torrent_file_url = url;
        return t;
    };
    TaskBasic* cached = add(0);  // no engine: never matches
    cached->torrent->cache()->link.link = "qm://bt/a";
    cached->torrent->cache()->link.torrent_file_url = "http://t/a.torrent";
    loaded_with("", "http://t/a.torrent");  // has its metadata
    add(1);
    TaskBasic* first = loaded_with("qm://bt/a", "http://t/a.torrent");
    loaded_with("qm://bt/a", "http://t/a.torrent");

    task_manage::TaskBitTorrent* found = nullptr;
    EXPECT_TRUE(task_manage::find_task_by_torrent_url("http://t/a.torrent", found));
    EXPECT_EQ(found, first->torrent);
    // The comparison is case-sensitive. The pointer still holds the earlier hit here, so the null
    // check shows that a miss resets it.
    EXPECT_FALSE(task_manage::find_task_by_torrent_url("http://t/A.torrent", found));
    EXPECT_EQ(found, nullptr);
    module.do_uninitialize();
}

TEST_F(InterfaceTaskManageTest, StopAllRemembersAutoRunAndEmptiesTheDownloadQueue) {
    module.do_initialize();
    // The four tasks differ in one respect each: an engine in the run state, queue state 1, queue
    // state 0, and neither engine nor queue. The first two must end with auto_run set.
    TaskBasic* running = add(0);
    running->torrent->create_task();
    qv_test::FakeEngine* running_engine = engine;
    running_engine->state = Core_BitTorrent::task_state_run;
    TaskBasic* waiting_download = add(0);
    waiting_download->set_queue_state(1);
    TaskBasic* waiting_hash = add(0);
    waiting_hash->set_queue_state(0);
    TaskBasic* idle = add(0);
    idle->auto_run = true;  // recomputed

    log.clear();
    task_manage::stop_all_tasks();
    EXPECT_TRUE(running->auto_run);
    EXPECT_TRUE(waiting_download->auto_run);
    EXPECT_FALSE(waiting_hash->auto_run);
    EXPECT_FALSE(idle->auto_run);
    // State 1 turns into 3 and that queue's count falls to 0, while the task in state 0 keeps its
    // state and its count.
    EXPECT_EQ(waiting_download->queue_state, 3);
    EXPECT_EQ(waiting_hash->queue_state, 0);
    EXPECT_EQ(TaskPool::current()->queue_count(1), 0u);
    EXPECT_EQ(TaskPool::current()->queue_count(0), 1u);
    // Only the running task was told to stop.
    EXPECT_EQ(log, (call_log{"on_task_stopping", "engine stop", "admission 0 from 1"}));
    module.do_uninitialize();
}

}  // namespace
