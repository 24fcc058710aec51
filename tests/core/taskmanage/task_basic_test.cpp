/*
 * Checks how a task record answers for its type, state, paths, link and tags, and how starting,
 * stopping and deleting it reach its engine and the queue counts. Fake engines stand in for real
 * ones: a test sets prepare_engine first, the engine is then made with those values, and what it
 * and the callback are told lands in the shared log in order. Queue counting needs an initialized
 * InterfaceTaskManage, so the tests that read counts bring one up and end it themselves. The
 * others work on the bare record.
 */
#include "core/taskmanage/task_basic.h"

#include "core/common/download_link.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"
#include "tests/core/taskmanage/task_manage_fakes.h"

#include <gtest/gtest.h>

namespace {

using Core_TaskManage::TaskBasic;
using Core_TaskManage::TaskPool;
using qv_test::call_log;

class TaskBasicTest : public qv_test::TaskManageFixture {};

// One row per task type: the expected text, the results of start() and stop(), is_stopped() before
// either call, and the file count.
struct type_case {
    std::int32_t type;
    const wchar_t* text;
    bool starts, stops, stopped;
    unsigned file_count;
};

TEST_F(TaskBasicTest, TypesWithoutAnEngineAnswerNeutrally) {
    // Two files make type 0's count of 2 recognisable as the engine's own, since the other types
    // answer 1 or 0 without an engine.
    prepare_engine = [](qv_test::FakeEngine& e) { e.files.resize(2); };
    const type_case cases[] = {
        {0, L"BT", true, true, true, 2},
        {1, L"Unkown", false, false, true, 1},
        {2, L"eMule", false, false, true, 1},
        {7, L"Unkown", false, false, true, 0},
    };
    // The state checks come before start() and stop() because they describe a record nobody has
    // touched yet.
    for (const type_case& c : cases) {
        SCOPED_TRACE(c.type);
        TaskBasic task(c.type);
        EXPECT_EQ(task.torrent != nullptr, c.type == 0);
        EXPECT_EQ(task.type_text(), c.text);
        EXPECT_EQ(task.type_name, c.text);
        EXPECT_EQ(task.is_stopped(), c.stopped);
        EXPECT_FALSE(task.is_running());
        EXPECT_FALSE(task.is_seeding());
        EXPECT_EQ(task.get_file_count(), c.file_count);
        EXPECT_EQ(task.start(), c.starts);
        EXPECT_EQ(task.stop(), c.stops);
        if (c.type != 0) {
            EXPECT_FALSE(task.is_finished());
            EXPECT_EQ(task.display_name(), L"NULL");
            EXPECT_EQ(task.get_save_path(), L"");
            EXPECT_EQ(task.get_file_path(0), L"");
            EXPECT_EQ(task.product_link(), "");
            EXPECT_TRUE(task.create_date().is_not_a_date_time());
            EXPECT_TRUE(task.finish_date().is_not_a_date_time());
        }
    }
    // A cached type text wins.
    TaskBasic named(1);
    // Type 1 would otherwise answer "Unkown", as in the table.
    named.type_name = L"HTTP";
    EXPECT_EQ(named.type_text(), L"HTTP");
}

TEST_F(TaskBasicTest, QueueStateChangesAreCountedNeverBelowZero) {
    struct step {
        TaskBasic* task;
        std::int32_t state;
        std::uint32_t hash, download, move;
    };
    // The counts live in the pool that TaskPool::current() returns, which this test reads while
    // the module is initialized.
    auto module = std::make_unique<Core_TaskManage::InterfaceTaskManage>();
    module->do_initialize();
    TaskBasic a(1), b(1);
    // State 3 is outside the queues, and states 0 to 2 index the counts. The download count ends
    // at 2: a's step from 1 to 0 took nothing off, so its later step from 3 to 1 adds to the 1
    // still there.
    const step steps[] = {
        {&a, 1, 0, 1, 0},  // out of 3: counted
        {&a, 0, 0, 1, 0},  // between queues: no change
        {&a, 3, 0, 1, 0},  // back to 3 from 0, whose count is 0: stays 0
        {&b, 2, 0, 1, 1},
        {&b, 3, 0, 1, 0},
        {&b, 3, 0, 1, 0},  // 3 to 3: nothing
        {&a, 1, 0, 2, 0},
    };
    for (const step& s : steps) {
        s.task->set_queue_state(s.state);
        EXPECT_EQ(s.task->queue_state, s.state);
        // This local hides the fixture's pool, a different object that records admission requests.
        TaskPool* pool = TaskPool::current();
        EXPECT_EQ(pool->queue_count(0), s.hash);
        EXPECT_EQ(pool->queue_count(1), s.download);
        EXPECT_EQ(pool->queue_count(2), s.move);
    }
    module->do_uninitialize();
    // Without the working object only the state is stored.
    a.set_queue_state(2);
    EXPECT_EQ(a.queue_state, 2);
}

TEST_F(TaskBasicTest, StartLetsTheEngineRunUnlessWaitingForADownloadSlot) {
    TaskBasic waiting(0);
    // Set directly, so nothing is counted and no module is needed.
    waiting.queue_state = 1;
    EXPECT_FALSE(waiting.start());
    // The refusal comes before an engine is even made.
    EXPECT_EQ(engine, nullptr);
    EXPECT_TRUE(log.empty());

    // Directly on the record: the engine is loaded but neither started nor
    // marked.
    waiting.torrent->start();
    EXPECT_NE(engine, nullptr);
    EXPECT_EQ(waiting.start_source, 0);
    EXPECT_EQ(log, (call_log{"set_torrent_path ", "set_detail_file_path ", "task_detail_file_load"}));

    TaskBasic task(0);
    // Drops the first task's load entries, so the log below belongs to the second task alone.
    log.clear();
    EXPECT_TRUE(task.start());
    EXPECT_EQ(task.start_source, 6);
    EXPECT_EQ(log, (call_log{"set_torrent_path ", "set_detail_file_path ", "task_detail_file_load",
                             "engine start", "admission 1 from 0"}));
    EXPECT_EQ(pool.last_request.task, &task);
}

TEST_F(TaskBasicTest, StopTellsTheCallbackFirstAndLeavesTheQueue) {
    auto module = std::make_unique<Core_TaskManage::InterfaceTaskManage>();
    module->do_initialize();
    TaskBasic task(0);
    task.torrent->create_task();
    task.set_queue_state(1);
    // Loading the engine has already logged entries; only those of stop() matter here.
    log.clear();
    EXPECT_TRUE(task.stop());
    EXPECT_EQ(task.queue_state, 3);
    EXPECT_EQ(TaskPool::current()->queue_count(1), 0u);
    EXPECT_EQ(log, (call_log{"on_task_stopping", "engine stop", "admission 0 from 0"}));
    log.clear();
    // The dequeue notice is posted, not called from within stop(), so it appears once the queued
    // calls are run.
    dispatch();
    EXPECT_EQ(log, (call_log{"on_task_dequeued"}));

    // Not queued: no dequeue notice.
    log.clear();
    EXPECT_TRUE(task.stop());
    // Runs the posted calls again, so that a wrongly posted notice would show in the log.
    dispatch();
    EXPECT_EQ(log, (call_log{"on_task_stopping", "engine stop", "admission 0 from 0"}));
    module->do_uninitialize();
}

TEST_F(TaskBasicTest, DeletingARunningTaskStopsAndUnloadsItsEngine) {
    auto* task = new TaskBasic(0);
    task->torrent->create_task();
    // Progress 1000 makes the task finished, and together with the run state it counts as seeding.
    engine->state = Core_BitTorrent::task_state_run;
    engine->status.progress = 1000;
    EXPECT_TRUE(task->is_running());
    EXPECT_FALSE(task->is_stopped());
    EXPECT_TRUE(task->is_finished());
    EXPECT_TRUE(task->is_seeding());
    task->set_queue_state(3);
    log.clear();
    delete task;
    // Unlike stop(), deletion sends no on_task_stopping; the engine is stopped before it is
    // destroyed.
    EXPECT_EQ(log, (call_log{"engine stop", "admission 0 from 1", "engine deleted"}));
    EXPECT_EQ(engine, nullptr);
}

// With stand_alone 0 the save path is folder plus name, and a file's relative path follows it.
// With 1 the save path is the folder alone and the file path is folder plus name, so "a.flac" is
// not used.
struct path_case {
    const char* what;
    int stand_alone;
    unsigned index;
    const wchar_t* save_path;
    const wchar_t* file_path;
};

TEST_F(TaskBasicTest, SaveAndFilePathsFollowTheStandAloneFlag) {
    const path_case cases[] = {
        {"multi-file", 0, 1, L"/down/Album", L"/down/Album/cd1/b.flac"},
        {"stand-alone", 1, 0, L"/down", L"/down/Album"},
        {"index past the files", 0, 2, L"/down/Album", L""},
    };
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Must be set before create_task(), which makes the engine. The capture by reference is
        // good for this round only, and the next round replaces it.
        prepare_engine = [&c](qv_test::FakeEngine& e) {
            e.info.save_folder = L"/down";
            e.info.save_name = L"Album";
            e.info.stand_alone = c.stand_alone;
            e.files.resize(2);
            e.files[0].relative_path = L"a.flac";
            // The backslash shows that separators are converted: the expected path has
            // "cd1/b.flac".
            e.files[1].relative_path = L"cd1\\b.flac";
        };
        TaskBasic task(0);
        task.torrent->create_task();
        EXPECT_EQ(task.get_save_path(), c.save_path);
        EXPECT_EQ(task.get_file_path(c.index), c.file_path);
    }
}

TEST_F(TaskBasicTest, ProductLinkCarriesNameHashAndSize) {
    prepare_engine = [](qv_test::FakeEngine& e) {
        e.info.torrent_name = L"Album";
        e.info.info_hash.bytes.fill(0x5a);
        e.info.total_size = 123456789;
    };
    TaskBasic task(0);
    task.torrent->create_task();
    // The expected link comes from the same link maker, so the test pins which fields are passed
    // on, not the link's format.
    Core_Common::bt_link_param_t expected;
    expected.name = L"Album";
    expected.info_hash.bytes.fill(0x5a);
    expected.size = 123456789;
    std::string link;
    Core_Common::make_bt_link(expected, link);
    EXPECT_EQ(task.product_link(), link);
    // Guards against both links being empty and therefore equal.
    EXPECT_FALSE(link.empty());
}

TEST_F(TaskBasicTest, TagsCompareExactly) {
    TaskBasic task(1);
    task.tags = {L"Music", L"new"};
    EXPECT_TRUE(task.has_tag(L"Music"));
    EXPECT_FALSE(task.has_tag(L"music"));
    EXPECT_FALSE(task.has_tag(L""));
}

}  // namespace
