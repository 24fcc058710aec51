// The task pool against fake engines: run, hash and move admission and their
// waiting queues, the queue limits and demotion, the duplicate index, and the
// automatic start and stop checks.
#include "core/taskmanage/download_task_pool.h"

#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"
#include "tests/core/taskmanage/task_manage_fakes.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <filesystem>
#include <map>

namespace {

using namespace Core_TaskManage;
using Core_BitTorrent::task_run_state_enum;
using Core_BitTorrent::task_state_hash;
using Core_BitTorrent::task_state_move;
using Core_BitTorrent::task_state_run;
using Core_BitTorrent::task_state_stop;
using qv_test::FakeEngine;

// A test adds tasks with fake engines, sets an engine's status, drives the task or the pool, and
// reads states and counters straight away. The task notifications are posted and reach log only
// through dispatch(), so a check of them follows a dispatch; what a fake engine does itself, such
// as store_torrent_file, is logged at once.
class DownloadTaskPoolTest : public qv_test::TaskManageFixture {
protected:
    // The pool is created before the module is initialised, because do_initialize brings in the
    // process's own pool when none is installed. TearDown goes the other way: the module first,
    // then the pool.
    void SetUp() override {
        TaskManageFixture::SetUp();
        tasks = std::make_unique<DownloadTaskPool>();
        module.do_initialize();
        // The hook reads next_hash and next_link when an engine is prepared, so a test sets them
        // before add(). Neither changes by itself: tasks share hash 1 unless the test picks
        // another.
        prepare_engine = [this](FakeEngine& e) {
            e.info.info_hash.bytes[0] = next_hash;
            if (!next_link.empty()) e.link.link = next_link;
        };
    }
    void TearDown() override {
        module.do_uninitialize();
        tasks.reset();
        TaskManageFixture::TearDown();
    }

    // A listed BitTorrent task whose engine is loaded (and then started).
    TaskBasic* add(bool start = true) {
        auto* t = new TaskBasic(task_type_bittorrent);
        t->torrent->create_task();
        // The fixture's engine pointer moves on with the next task, so it is stored under this one
        // before another can be created.
        engines[t] = engine;
        tasks->add_task(t);
        // With start false the caller can set the progress first, so that the pool meets a
        // finished task when it is asked for admission.
        if (start) t->start();
        return t;
    }
    FakeEngine& e(TaskBasic* t) { return *engines.at(t); }
    // The engine queues a state and asks for admission, as it does itself.
    void request(TaskBasic* t, task_run_state_enum state) {
        // The state is only a request until the pool admits it. When the place is taken the engine
        // stays stopped and the task gets a queue_state instead.
        e(t).targets.push_back(state);
        t->torrent->on_run_next_action();
    }
    std::size_t logged(const std::string& entry) { return std::count(log.begin(), log.end(), entry); }

    InterfaceTaskManage module;
    std::unique_ptr<DownloadTaskPool> tasks;
    std::map<TaskBasic*, FakeEngine*> engines;
    std::uint8_t next_hash = 1;
    std::string next_link;
};

TEST_F(DownloadTaskPoolTest, WithoutLimitsEveryRunIsAdmittedAndCounted) {
    TaskBasic* a = add();
    TaskBasic* b = add(false);
    // Progress 1000 marks a finished download; set before start(), it makes the run count as
    // seeding and not as downloading.
    e(b).status.progress = 1000;
    b->start();
    TaskBasic* c = add();
    for (TaskBasic* t : {a, b, c}) EXPECT_EQ(e(t).state, task_state_run);
    EXPECT_EQ(tasks->running(), 3);
    EXPECT_EQ(tasks->downloading(), 2);
    EXPECT_EQ(tasks->seeding(), 1);
    dispatch();
    EXPECT_EQ(logged("on_task_started"), 3u);

    b->stop();
    EXPECT_EQ(e(b).state, task_state_stop);
    EXPECT_EQ(tasks->running(), 2);
    EXPECT_EQ(tasks->seeding(), 0);
    EXPECT_EQ(tasks->downloading(), 2);
    dispatch();
    EXPECT_EQ(logged("on_task_stopped"), 1u);
}

TEST_F(DownloadTaskPoolTest, DownloadingLimitQueuesAndAFinishedDownloadMakesRoom) {
    task_manage_settings()->max_downloading_torrents = 1;
    TaskBasic* a = add();
    TaskBasic* b = add();
    EXPECT_EQ(e(a).state, task_state_run);
    EXPECT_EQ(e(b).state, task_state_stop);
    EXPECT_EQ(b->queue_state, queue_wait_download);
    EXPECT_EQ(TaskPool::current()->queue_count(queue_wait_download), 1u);
    dispatch();
    EXPECT_EQ(logged("on_task_queued"), 1u);

    // Finishing moves a from the downloading count to the seeding count, and the same call starts
    // b from the queue, with no balance_queue in between.
    e(a).status.progress = 1000;
    tasks->on_download_finished(a);
    EXPECT_EQ(e(b).state, task_state_run);
    EXPECT_EQ(b->queue_state, queue_none);
    EXPECT_EQ(tasks->downloading(), 1);
    EXPECT_EQ(tasks->seeding(), 1);
    EXPECT_EQ(TaskPool::current()->queue_count(queue_wait_download), 0u);
}

TEST_F(DownloadTaskPoolTest, TaskWithoutMetadataPassesTheLimitAndNeverTakesADownloadingPlace) {
    task_manage_settings()->max_downloading_torrents = 1;
    TaskBasic* a = add();
    // A link marks a task still without metadata. It counts in running_no_metadata and not in
    // downloading, so c runs although a holds the only place.
    next_link = "qm://bt/x";
    TaskBasic* c = add();
    EXPECT_EQ(e(c).state, task_state_run);
    EXPECT_EQ(tasks->downloading(), 1);
    EXPECT_EQ(tasks->running_no_metadata(), 1);

    e(c).link.link.clear();  // its .torrent arrived
    tasks->on_metadata_arrived(c);
    EXPECT_EQ(tasks->running_no_metadata(), 0);
    // Finishing it must not free the place the other task holds.
    e(c).status.progress = 1000;
    tasks->on_download_finished(c);
    EXPECT_EQ(tasks->downloading(), 1);
    // Without a link d has its metadata from the start, so the limit applies to it and it waits: a
    // still holds the one place.
    next_link.clear();
    TaskBasic* d = add();
    EXPECT_EQ(d->queue_state, queue_wait_download);
    EXPECT_EQ(e(a).state, task_state_run);
}

TEST_F(DownloadTaskPoolTest, LoweredLimitDemotesTheLastRunningDownload) {
    TaskBasic* a = add();
    TaskBasic* b = add();
    TaskBasic* seed = add();
    e(seed).status.progress = 1000;
    tasks->on_download_finished(seed);
    // The new limit is applied by balance_queue. Of a and b, the later one is stopped and goes
    // back into the waiting queue, while the seed keeps running, which leaves two tasks running
    // and one downloading.
    task_manage_settings()->max_downloading_torrents = 1;
    tasks->balance_queue();
    EXPECT_EQ(e(a).state, task_state_run);
    EXPECT_EQ(e(b).state, task_state_stop);
    EXPECT_EQ(b->queue_state, queue_wait_download);
    EXPECT_EQ(e(seed).state, task_state_run);  // finished: not a downloading task
    EXPECT_EQ(tasks->downloading(), 1);
    EXPECT_EQ(tasks->running(), 2);
}

TEST_F(DownloadTaskPoolTest, SeedingLimitQueuesFinishedTasks) {
    task_manage_settings()->max_seeding_torrents = 1;
    next_hash = 1;
    TaskBasic* a = add(false);
    next_hash = 2;
    TaskBasic* b = add(false);
    e(a).status.progress = 1000;
    e(b).status.progress = 1000;
    a->start();
    b->start();
    // Finished tasks with metadata start as seeds and count against the limit.
    EXPECT_EQ(e(a).state, task_state_run);
    EXPECT_EQ(e(b).state, task_state_stop);
    // Seeds held back by their limit wait in the same queue as downloads, and stopping a below
    // starts b from it at once.
    EXPECT_EQ(b->queue_state, queue_wait_download);
    a->stop();
    EXPECT_EQ(e(b).state, task_state_run);
    EXPECT_EQ(tasks->seeding(), 1);
}

TEST_F(DownloadTaskPoolTest, OneHashCheckAndOneFileMoveAtATime) {
    struct case_t {
        task_run_state_enum state;
        std::int32_t wait_state;
        std::int32_t (DownloadTaskPool::*counter)() const;
        const char* posted;
        std::size_t events;
    };
    for (const case_t& c : {case_t{task_state_hash, queue_wait_hash, &DownloadTaskPool::hashing, "on_task_hashing", 0},
                            case_t{task_state_move, queue_wait_move, &DownloadTaskPool::moving, "on_task_moving", 1}}) {
        SCOPED_TRACE(c.posted);
        log.clear();
        TaskBasic* a = add(false);
        TaskBasic* b = add(false);
        request(a, c.state);
        request(b, c.state);
        EXPECT_EQ(e(a).state, c.state);
        EXPECT_EQ(e(b).state, task_state_stop);
        EXPECT_EQ(b->queue_state, c.wait_state);
        EXPECT_EQ(e(b).events.size(), c.events);  // a waiting move is logged
        EXPECT_EQ(((*tasks).*c.counter)(), 1);
        dispatch();
        EXPECT_EQ(logged("on_task_queued"), 1u);

        // Leaving the state hands the place to b within the same call, so the counter reads 1
        // again and not 0.
        request(a, task_state_stop);  // a's check or move ended
        EXPECT_EQ(e(a).state, task_state_stop);
        EXPECT_EQ(e(b).state, c.state);
        EXPECT_EQ(b->queue_state, queue_none);
        EXPECT_EQ(((*tasks).*c.counter)(), 1);
        dispatch();
        EXPECT_EQ(logged(c.posted), 2u);

        request(b, task_state_stop);
        EXPECT_EQ(((*tasks).*c.counter)(), 0);
    }
}

TEST_F(DownloadTaskPoolTest, AFetchedTorrentIsStoredInTheTorrentFolderOnceAndTheListSaved) {
    qv_test::TempDir dir;
    task_manage_settings()->torrent_folder = dir.wfile("torrents");
    task_manage_settings()->task_list_path = dir.wfile("tasks.xml");
    next_link = "magnet:?xt=urn:btih:0100000000000000000000000000000000000000";
    TaskBasic* fetched = add();
    next_link.clear();
    TaskBasic* with_file = add();
    // A task that already has a .torrent path is not stored again, so the two arrivals below add
    // up to one store.
    e(with_file).info.torrent_path = dir.wfile("torrents/given.torrent");
    e(fetched).info.torrent_name = L"a/b:c";  // not a plain file name
    // Still fetching: nothing is stored.
    tasks->on_metadata_arrived(fetched);
    EXPECT_EQ(logged("store_torrent_file " + dir.file("torrents/a_b_c.torrent")), 0u);

    e(fetched).link.link.clear();  // its .torrent arrived
    tasks->on_metadata_arrived(fetched);
    tasks->on_metadata_arrived(with_file);
    std::size_t stored = 0;
    // With position 0 rfind matches only at the start of an entry, so this counts stores under any
    // name. The next check then pins the name: a/b:c has become a_b_c.
    for (const std::string& entry : log) stored += entry.rfind("store_torrent_file ", 0) == 0;
    EXPECT_EQ(1u, stored);
    ASSERT_EQ(1u, logged("store_torrent_file " + dir.file("torrents/a_b_c.torrent")))
        << "the name made safe for a file";
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("torrents")));
    EXPECT_TRUE(std::filesystem::exists(dir.file("tasks.xml")));
}

TEST_F(DownloadTaskPoolTest, DuplicateHashIsMarkedAndRemovingItKeepsTheOriginalsEntry) {
    TaskBasic* first = add(false);
    next_link = "qm://bt/dup";
    TaskBasic* second = add(false);  // same info hash, still fetching its .torrent
    EXPECT_EQ(tasks->index_size(), 1u);
    e(second).link.link.clear();
    // Once its metadata is there the second task's hash is checked against the index; the later
    // arrival is marked and the first is left alone.
    tasks->on_metadata_arrived(second);
    EXPECT_TRUE(e(second).link.duplicate);
    EXPECT_FALSE(e(first).link.duplicate);

    Core_BitTorrent::task_info_t info;
    info.info_hash.bytes[0] = 1;
    TaskBitTorrent* found = nullptr;
    // The duplicate has the same hash as the first task, so its removal must not take the index
    // entry, which still has to lead to the first.
    EXPECT_TRUE(tasks->remove_task(second));
    EXPECT_TRUE(tasks->find_task_by_hash(info, found));
    EXPECT_EQ(found, first->torrent);
    EXPECT_TRUE(tasks->remove_task(first));
    EXPECT_FALSE(tasks->find_task_by_hash(info, found));
    EXPECT_EQ(tasks->task_count(), 0u);
    EXPECT_FALSE(tasks->remove_task(first));
}

TEST_F(DownloadTaskPoolTest, RemovingARunningTaskFreesItsPlaceAndReportsNothingOfIt) {
    task_manage_settings()->max_downloading_torrents = 1;
    TaskBasic* a = add();
    TaskBasic* b = add();
    // Delivers the notices of the two adds and clears the log, so the counts below belong to the
    // removal alone: b's start is reported, the end of a is not.
    dispatch();
    log.clear();
    EXPECT_TRUE(tasks->remove_task(a));
    EXPECT_EQ(e(b).state, task_state_run);
    EXPECT_EQ(tasks->running(), 1);
    EXPECT_EQ(tasks->downloading(), 1);
    dispatch();
    EXPECT_EQ(logged("on_task_stopped"), 0u);
    EXPECT_EQ(logged("on_task_started"), 1u);
}

TEST_F(DownloadTaskPoolTest, AutoStartNeedsFiveLowChecksInARow) {
    task_manage_settings()->max_downloading_torrents = 1;
    std::uint64_t rate = 100;
    // The lambda holds rate by reference, so a later assignment changes what the next check reads.
    tasks->set_receive_rate_source([&rate] { return rate; });
    add();
    TaskBasic* waiting = add();
    ASSERT_EQ(waiting->queue_state, queue_wait_download);

    // A threshold of 0 never starts anything.
    for (int i = 0; i < 10; ++i) tasks->check_auto_start();
    EXPECT_EQ(e(waiting).state, task_state_stop);
    EXPECT_EQ(tasks->auto_start_count(), 0);

    task_manage_settings()->auto_start_rate = 10240;
    // Four checks at 100 count as low, then one at exactly 10240 sets the count back to 0, since
    // only a rate below the threshold is low. That is why four checks at 10239 start nothing and
    // the fifth does, even though the one downloading place is taken.
    for (int i = 0; i < 4; ++i) tasks->check_auto_start();
    rate = 10240;  // one check at the threshold starts the count again
    tasks->check_auto_start();
    EXPECT_EQ(tasks->auto_start_count(), 0);
    rate = 10239;
    for (int i = 0; i < 4; ++i) tasks->check_auto_start();
    EXPECT_EQ(e(waiting).state, task_state_stop);
    tasks->check_auto_start();
    EXPECT_EQ(e(waiting).state, task_state_run);  // no limit consulted
    EXPECT_EQ(waiting->queue_state, queue_none);
    EXPECT_EQ(tasks->auto_start_count(), 0);
}

TEST_F(DownloadTaskPoolTest, BlockedCallbackQueuesEveryRunAndHoldsTheAutoStart) {
    task_manage_settings()->auto_start_rate = 10240;
    tasks->set_receive_rate_source([] { return std::uint64_t{0}; });
    callback.blocked = true;
    TaskBasic* t = add();
    EXPECT_EQ(t->queue_state, queue_wait_download);
    EXPECT_EQ(e(t).state, task_state_stop);
    // Five low checks in a row would otherwise start the task; while the callback blocks they are
    // not even counted.
    for (int i = 0; i < 5; ++i) tasks->check_auto_start();
    EXPECT_EQ(tasks->auto_start_count(), 0);
    tasks->balance_queue();
    EXPECT_EQ(e(t).state, task_state_stop);

    callback.blocked = false;
    tasks->balance_queue();
    EXPECT_EQ(e(t).state, task_state_run);
}

TEST_F(DownloadTaskPoolTest, AutoStopStopsASeedThatMetEveryGoal) {
    struct case_t {
        bool enabled;
        std::int32_t seeding_seconds;
        bool stopped;
    };
    for (const case_t& c : {case_t{true, 600, true}, case_t{true, 599, false}, case_t{false, 600, false}}) {
        SCOPED_TRACE(c.seeding_seconds);
        log.clear();
        task_manage_settings()->auto_stop_seeding = c.enabled;
        TaskBasic* t = add(false);
        FakeEngine& en = e(t);
        en.status.progress = 1000;
        en.status.share_ratio = 100;
        en.status.seeds = 1;
        en.status.download_seconds = 50;
        // Seeding time is run time less download time: 650 - 50 = 600 meets the goal, 649 - 50 =
        // 599 misses it by a second. Share ratio and seeds sit exactly on their goals of 100% and
        // 1, so reaching a goal is enough.
        en.status.run_seconds = 50 + c.seeding_seconds;
        t->start();
        ASSERT_EQ(en.state, task_state_run);
        tasks->check_auto_stop();
        EXPECT_EQ(en.state, c.stopped ? task_state_stop : task_state_run);
        dispatch();
        EXPECT_EQ(logged("on_task_auto_stopped"), c.stopped ? 1u : 0u);
        // The seed is the only running task, so stopping it also brings the notice that none is
        // running.
        EXPECT_EQ(logged("on_no_task_running"), c.stopped ? 1u : 0u);
        if (c.stopped) {
            ASSERT_EQ(en.events.size(), 1u);
            EXPECT_EQ(en.events[0], "SHARE_RATIO=100%>=100% SEED_NUM=1>=1 SEEDING_TIME=600s>=600s");
        }
        // Emptying the pool keeps the next case's task the only one, on which the
        // on_no_task_running count depends.
        tasks->clear();
    }
}

TEST_F(DownloadTaskPoolTest, QueueEmptyCheckReportsAllDone) {
    TaskBasic* a = add();
    tasks->check_queue_empty(a);
    dispatch();
    EXPECT_EQ(logged("on_all_downloads_done"), 0u);  // a still downloads
    e(a).status.progress = 1000;
    tasks->on_download_finished(a);
    // The task was finished but never stopped, so the report needs no download left, not an idle
    // pool.
    tasks->check_queue_empty(a);
    dispatch();
    EXPECT_EQ(logged("on_all_downloads_done"), 1u);
}

// The module brings in the process's pool when the host installed none, and
// empties it when it is uninitialised.
TEST(DownloadTaskPoolModuleTest, ModuleInstallsAndEmptiesTheProcessPool) {
    Core_Common::MessageQueue::install(std::make_unique<Core_Common::MessageQueue>());
    // There is no fixture here, so the test installs its own message queue and clears the
    // installed pool; the module then has to bring in DownloadTaskPool::instance().
    TaskPoolHandler::install(nullptr);
    InterfaceTaskManage module;
    module.do_initialize();
    EXPECT_EQ(TaskPoolHandler::installed(), &DownloadTaskPool::instance());
    EXPECT_TRUE(add_task(new TaskBasic(task_type_download)));
    EXPECT_EQ(task_count(), 1u);
    module.do_uninitialize();
    // The process's pool outlives the module, so a task left in it would still be listed for the
    // next user of the pool.
    EXPECT_EQ(DownloadTaskPool::instance().task_count(), 0u);
    TaskPoolHandler::install(nullptr);
    Core_Common::MessageQueue::install(nullptr);
}

}  // namespace
