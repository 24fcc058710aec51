// The pool's view over fake engines: the sort columns as a table, filters,
// index mapping, the admission order of waiting tasks, sorting with keys that
// change while the sort runs, and the file order handed to the engine.
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/file_order_manager.h"
#include "core/taskmanage/interface_task_manage.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"
#include "core/taskmanage/task_sort_column.h"
#include "tests/core/taskmanage/task_manage_fakes.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <map>

namespace {

using namespace Core_TaskManage;
using Core_BitTorrent::file_priority_range_t;
using Core_BitTorrent::task_file_t;
using Core_BitTorrent::task_state_hash;
using Core_BitTorrent::task_state_run;
using Core_BitTorrent::task_state_stop;
using qv_test::FakeEngine;

// Each test fills a real DownloadTaskPool with tasks whose engines are fakes, writes figures
// straight into those fakes and reads the view back as one string of joined names. add() builds a
// task and remembers its fake, and e() finds that fake again so a test can change a size, rate or
// state at will. Figures have to be in place before set_sort() or set_filter(), as those calls
// build the view the tests then read. The last two tests leave the view aside: one checks how a
// file order becomes priority ranges, the other when those ranges reach the engine.
class TaskViewTest : public qv_test::TaskManageFixture {
public:
    // Works only for tasks made by add(); at() throws for a task that was put into the pool
    // directly.
    FakeEngine& e(TaskBasic* t) { return *engines.at(t); }

protected:
    void SetUp() override {
        TaskManageFixture::SetUp();
        tasks = std::make_unique<DownloadTaskPool>();
        module.do_initialize();
    }
    void TearDown() override {
        // Teardown mirrors SetUp in reverse, so the module is uninitialised while the pool still
        // exists and the base fixture goes last.
        module.do_uninitialize();
        tasks.reset();
        TaskManageFixture::TearDown();
    }

    // A listed BitTorrent task with a loaded engine, named by its display name.
    TaskBasic* add(const std::wstring& name) {
        auto* t = new TaskBasic(task_type_bittorrent);
        t->torrent->create_task();
        // The fixture's engine pointer is read right after create_task(), when it stands for this
        // task's fake. Creating another task in between would file the wrong fake under t.
        engines[t] = engine;
        engine->info.display_name = name;
        // The map already holds this task, so the first gets 1, the second 2 and so on. The byte
        // wraps after 255 tasks; the largest test here adds 200, so the hashes stay distinct.
        engine->info.info_hash.bytes[0] = static_cast<std::uint8_t>(engines.size());
        tasks->add_task(t);
        return t;
    }

    // Names are joined without a separator, and a task of another type appears as "-" without
    // being asked for a display name: "ba-" is b, a, then one such task.
    std::wstring view_names() {
        std::wstring names;
        for (unsigned i = 0; i < tasks->view_count(); ++i) {
            TaskBasic* t = tasks->view_at(i);
            names += t->type == task_type_bittorrent ? t->display_name() : L"-";
        }
        return names;
    }

    InterfaceTaskManage module;
    std::unique_ptr<DownloadTaskPool> tasks;
    std::map<TaskBasic*, FakeEngine*> engines;
};

struct sort_case_t {
    const wchar_t* column;
    // 0 puts the smallest key first and 1 the largest.
    std::int32_t direction;
    // Sets the figures of the tasks a, b and c.
    std::function<void(TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f)> setup;
    // The letters stand for the tasks as created, not for their display names, which setup may
    // change.
    const wchar_t* order;
};

// Writes the running state directly instead of calling start(), so the limit on downloading tasks
// plays no part in the sort cases.
void run(TaskBasic* t, FakeEngine& e) {
    e.state = task_state_run;
    t->queue_state = queue_none;
}

TEST_F(TaskViewTest, EachColumnSortsByItsKeyInBothDirections) {
    using boost::posix_time::time_from_string;
    const sort_case_t cases[] = {
        {L"Name", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic*, TaskViewTest& f) {
             // c keeps its own name, so the names in ascending order are "a" (task b), "c", "z"
             // (task a).
             f.e(a).info.display_name = L"z";
             f.e(b).info.display_name = L"a";
         }, L"bca"},
        {L"Size", 1, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             f.e(a).info.total_size = 5;
             // The largest unsigned 64-bit value has to lead; compared as signed it would be -1
             // and end up last.
             f.e(b).info.total_size = 0xFFFFFFFFFFFFFFFFull;
             f.e(c).info.total_size = 7;
         }, L"bca"},
        {L"Progress", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             f.e(a).status.progress = 900;
             f.e(b).status.progress = 100;
             f.e(c).status.progress = 500;
         }, L"bca"},
        {L"DownloadSize", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             f.e(a).status.downloaded_since_start = 30;
             f.e(b).status.downloaded_since_start = 10;
             f.e(c).status.downloaded_since_start = 20;
         }, L"bca"},
        {L"UploadSize", 1, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             f.e(a).status.uploaded_since_start = 1;
             f.e(b).status.uploaded_since_start = 3;
             f.e(c).status.uploaded_since_start = 2;
         }, L"bca"},
        // A stopped task has no rate (-1); a finished one neither.
        {L"Download", 1, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             run(a, f.e(a));
             f.e(a).status.download_rate = 10;
             run(b, f.e(b));
             f.e(b).status.download_rate = 20;
             run(c, f.e(c));
             f.e(c).status.download_rate = 99;
             // Were the rate of 99 counted, c would lead; finished, it reads -1 and falls behind
             // 20 and 10.
             f.e(c).status.progress = 1000;
         }, L"bac"},
        {L"Upload", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic*, TaskViewTest& f) {
             run(a, f.e(a));
             f.e(a).status.upload_rate = 50;
             run(b, f.e(b));
             f.e(b).status.upload_rate = 5;
         }, L"cba"},
        {L"LeftSize", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             run(a, f.e(a));
             f.e(a).status.bytes_left = 300;
             run(b, f.e(b));
             f.e(b).status.bytes_left = 100;
             f.e(c).status.bytes_left = 1;  // stopped: -1
         }, L"cba"},
        {L"LeftTime", 1, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             run(a, f.e(a));
             f.e(a).status.remaining_seconds = 60;
             run(b, f.e(b));
             f.e(b).status.remaining_seconds = -1;  // unknown: the largest
             run(c, f.e(c));
             f.e(c).status.remaining_seconds = 600;
         }, L"bca"},
        // Idle tasks first; running ones by connected seeds, then peers.
        {L"Seed", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             run(a, f.e(a));
             f.e(a).status.connected_seeds = 2;
             run(b, f.e(b));
             f.e(b).status.connected_seeds = 2;
             f.e(b).status.connected_peers = 1;
             f.e(c).state = task_state_hash;
             // The nine seeds do not count because a hashing task is idle here, so c comes first.
             // a and b tie on two seeds, and b's single peer puts it after a.
             f.e(c).status.connected_seeds = 9;
         }, L"cab"},
        {L"Seed", 1, [](TaskBasic* a, TaskBasic*, TaskBasic* c, TaskViewTest& f) {
             run(c, f.e(c));
             // a is idle, so its nine seeds do not lift it above the running c. a and b then tie
             // and keep list order, even in a descending sort.
             f.e(a).status.connected_seeds = 9;
         }, L"cab"},
        {L"Share", 1, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             f.e(a).status.share_ratio = 10;
             f.e(b).status.share_ratio = 300;
             f.e(c).status.share_ratio = 200;
         }, L"bca"},
        // A running finished task with peers reads -1.
        {L"Health", 1, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             run(a, f.e(a));
             f.e(a).status.health = 50;
             run(b, f.e(b));
             // Taken as it stands, 500 would put b first; read as -1 it goes behind 150 and 50.
             f.e(b).status.health = 500;
             f.e(b).status.connected_peers = 3;
             f.e(b).status.progress = 1000;
             run(c, f.e(c));
             f.e(c).status.health = 150;
         }, L"cab"},
        // Stopped 0, running with peers unfinished 30, queued 80.
        {L"Status", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             a->queue_state = queue_wait_download;
             run(b, f.e(b));
             f.e(b).status.connected_peers = 1;
             f.e(c).state = task_state_stop;
         }, L"cba"},
        {L"Status", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             run(a, f.e(a));  // no peers, no tracker: 20
             run(b, f.e(b));
             f.e(b).status.tracker_ok = true;  // 10
             run(c, f.e(c));
             f.e(c).link.link = "qm://bt/x";  // no metadata: 70
         }, L"bac"},
        {L"Comment", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             // Case counts in this column: "B" sorts before "a" and "a" before "b". Ignoring case
             // would put c first.
             f.e(a).info.comment = L"b";
             f.e(b).info.comment = L"B";
             f.e(c).info.comment = L"a";
         }, L"bca"},
        {L"StartTime", 0, [](TaskBasic* a, TaskBasic* b, TaskBasic*, TaskViewTest& f) {
             f.e(a).info.create_date = time_from_string("2011-03-05 10:00:00");
             f.e(b).info.create_date = time_from_string("2010-01-01 00:00:00");
         }, L"bac"},  // not-a-date-time after every date
        {L"PreviewState", 1, [](TaskBasic* a, TaskBasic* b, TaskBasic*, TaskViewTest& f) {
             f.e(a).launch_state = 1;
             f.e(b).launch_state = 3;
         }, L"bac"},
        {L"VIP", 1, [](TaskBasic* a, TaskBasic* b, TaskBasic* c, TaskViewTest& f) {
             a->vip = true;
             b->vip = true;
             // The vip flag does not help a finished task: b goes below c, which has no flag at
             // all, while the unfinished a leads.
             f.e(b).status.progress = 1000;  // finished: -1
             (void)c;
         }, L"acb"},
    };
    for (const sort_case_t& c : cases) {
        SCOPED_TRACE(Core_Common::wide_to_utf8(c.column) + " " + std::to_string(c.direction));
        // The pool and the map are emptied together, so no task of the previous case stays in the
        // view and no entry outlives its task.
        tasks->clear();
        engines.clear();
        TaskBasic* a = add(L"a");
        TaskBasic* b = add(L"b");
        TaskBasic* t3 = add(L"c");
        c.setup(a, b, t3, *this);
        ASSERT_TRUE(tasks->set_sort(c.column, c.direction));
        std::wstring expected;
        for (const wchar_t* p = c.order; *p; ++p) {
            // Names are looked up after setup has run, since it may have renamed tasks: in the
            // Name case "bca" becomes "acz".
            expected += (*p == L'a' ? e(a) : *p == L'b' ? e(b) : e(t3)).info.display_name;
        }
        EXPECT_EQ(Core_Common::wide_to_utf8(view_names()), Core_Common::wide_to_utf8(expected));
        // Drops the sort again so the next case adds its tasks to an unsorted view.
        tasks->set_sort(L"Name", sort_none);
    }
}

TEST_F(TaskViewTest, TasksWithoutAKeyStayAfterTheOthersAndAnUnknownSortChangesNothing) {
    add(L"a");
    // This task takes list index 1 and has no fake engine, which is why the sizes below go to
    // indexes 0 and 2.
    tasks->add_task(new TaskBasic(task_type_download));
    add(L"b");
    e(tasks->task_at(0)).info.total_size = 1;
    e(tasks->task_at(2)).info.total_size = 2;
    ASSERT_TRUE(tasks->set_sort(L"Size", sort_descending));
    // Descending order turns a and b round but does not bring the task without a key to the front.
    EXPECT_EQ(view_names(), L"ba-");
    // The comparator itself answers false both ways for a task without a key.
    TaskComparator size(L"Size", sort_ascending);
    // The keyless task thus counts as equal to both a and b although a sorts before b. Its place
    // at the end therefore cannot come from this comparator alone; the view has to arrange it.
    EXPECT_FALSE(size(tasks->task_at(0), tasks->task_at(1)));
    EXPECT_FALSE(size(tasks->task_at(1), tasks->task_at(0)));
    EXPECT_TRUE(size(tasks->task_at(0), tasks->task_at(2)));
    // Column names are case-sensitive. With "Name" this would be true, as a sorts before b; an
    // unknown column orders nothing.
    EXPECT_FALSE(TaskComparator(L"name", 0)(tasks->task_at(0), tasks->task_at(2)));

    EXPECT_FALSE(tasks->set_sort(L"name", sort_ascending));
    EXPECT_FALSE(tasks->set_sort(L"Size", 3));
    // Both the unknown column and the direction out of range are refused, and the earlier sort
    // stays in force.
    EXPECT_EQ(view_names(), L"ba-");
    EXPECT_EQ(tasks->sort_column(), L"Size");
    // Back to task-list order.
    ASSERT_TRUE(tasks->set_sort(L"Size", sort_none));
    EXPECT_EQ(view_names(), L"a-b");
    // Adding or removing a column means changing this count too.
    EXPECT_EQ(task_sort_columns().size(), 22u);
}

// A callback whose "Post" key changes on every reading.
class DriftingKeys : public qv_test::RecordingCallback {
public:
    using RecordingCallback::RecordingCallback;
    // The condition increments the counter before either branch reads it, so the keys run 999, 2,
    // 3, and the eighth is 992. Asking twice about one task gives two different answers.
    std::uint32_t post_sort_key(TaskBasic*) override { return readings++ % 7 == 0 ? 1000 - readings : readings; }
    std::uint32_t readings = 0;
};

TEST_F(TaskViewTest, KeysAreReadOnceASortSoChangingFiguresCannotUpsetIt) {
    DriftingKeys drifting(log);
    set_task_manage_callback(&drifting);
    for (int i = 0; i < 200; ++i) add(L"t");
    // Identical peer counters: ties keep their list order.
    for (unsigned i = 0; i < 200; ++i) run(tasks->task_at(i), e(tasks->task_at(i)));
    ASSERT_TRUE(tasks->set_sort(L"Seed", sort_descending));
    // Equal keys must not be reversed by the descending direction.
    for (unsigned i = 0; i < 200; ++i) ASSERT_EQ(tasks->view_at(i), tasks->task_at(i));

    drifting.readings = 0;
    ASSERT_TRUE(tasks->set_sort(L"Post", sort_ascending));
    // Exactly one reading per task. A sort that asked during each comparison would read far more
    // often and see keys that contradict each other.
    EXPECT_EQ(drifting.readings, 200u);
    EXPECT_EQ(tasks->view_count(), 200u);
    // drifting is local to this test, so the fixture's callback is put back before it goes out of
    // scope.
    set_task_manage_callback(&callback);
}

TEST_F(TaskViewTest, FiltersByModeTagsAndWords) {
    TaskBasic* plain = add(L"xx BAR foo");
    TaskBasic* done = add(L"Foo");
    TaskBasic* seeding = add(L"seed foo bar");
    TaskBasic* queued = add(L"waiting");
    e(done).status.progress = 1000;
    run(seeding, e(seeding));
    e(seeding).status.progress = 1000;
    queued->queue_state = queue_wait_download;
    plain->tags = {L"music"};
    seeding->tags = {L"film", L"music"};

    struct filter_case_t {
        // With these tasks, 1 shows the unfinished ones, 2 the finished, 3 the finished one that
        // runs, 4 the running and the queued, and 6 none. 0, 5 and the unknown 42 show all four.
        std::int32_t mode;
        // One matching tag is enough, and an empty list does not filter. The empty tag beside
        // "music" does not let untagged tasks through.
        std::vector<std::wstring> tags;
        // The text is split at spaces, and each word must occur in the name, in any order and
        // case. "  Foo   bar " finds "xx BAR foo" but not "Foo", which lacks the second word.
        std::wstring text;
        std::wstring shown;
    } cases[] = {
        {0, {}, L"", L"xx BAR fooFooseed foo barwaiting"},
        {1, {}, L"", L"xx BAR foowaiting"},
        {2, {}, L"", L"Fooseed foo bar"},
        {3, {}, L"", L"seed foo bar"},
        {4, {}, L"", L"seed foo barwaiting"},
        {5, {}, L"", L"xx BAR fooFooseed foo barwaiting"},
        {6, {}, L"", L""},
        {42, {}, L"", L"xx BAR fooFooseed foo barwaiting"},
        {0, {L"", L"music"}, L"", L"xx BAR fooseed foo bar"},
        {0, {L"film", L"none"}, L"", L"seed foo bar"},
        {0, {}, L"  Foo   bar ", L"xx BAR fooseed foo bar"},
        {1, {L"music"}, L"BAR", L"xx BAR foo"},
    };
    for (const filter_case_t& c : cases) {
        SCOPED_TRACE(c.mode);
        tasks->set_filter(c.mode, c.tags, c.text);
        EXPECT_EQ(view_names(), c.shown);
    }
    EXPECT_EQ(tasks->filter_tags(), std::vector<std::wstring>{L"music"});

    tasks->set_filter(1, {}, L"");
    // Mode 1 leaves plain (list index 0) and queued (list index 3), so view index 1 maps to 3. An
    // index that is out of range or filtered out gives -1 in either direction.
    EXPECT_EQ(tasks->view_to_list_index(1), 3);
    EXPECT_EQ(tasks->list_to_view_index(3), 1);
    EXPECT_EQ(tasks->list_to_view_index(1), -1);  // filtered out
    EXPECT_EQ(tasks->view_to_list_index(2), -1);
    EXPECT_EQ(tasks->list_to_view_index(-1), -1);
    EXPECT_EQ(tasks->index_of(queued, true), 1);
    EXPECT_EQ(tasks->index_of(queued, false), 3);
    // New tasks are offered to the view; removed ones leave it.
    TaskBasic* fresh = add(L"fresh");
    EXPECT_EQ(view_names(), L"xx BAR foowaitingfresh");
    tasks->remove_task(plain);
    EXPECT_EQ(view_names(), L"waitingfresh");
    // With plain gone, queued and fresh hold list indexes 2 and 3. The view is unsorted, so
    // swapping them in the list swaps them in the view.
    ASSERT_TRUE(tasks->swap_tasks(2, 3));
    EXPECT_EQ(view_names(), L"freshwaiting");
    (void)fresh;
}

TEST_F(TaskViewTest, WaitingTasksAreAdmittedInTheSortOrderUnlessTheViewHidesTasks) {
    // One slot: first takes it, and the other two have to wait.
    task_manage_settings()->max_downloading_torrents = 1;
    TaskBasic* first = add(L"first");
    TaskBasic* small = add(L"small");
    TaskBasic* big = add(L"big");
    e(small).info.total_size = 10;
    e(big).info.total_size = 1000;
    first->start();
    small->start();
    big->start();
    ASSERT_EQ(e(first).state, task_state_run);
    ASSERT_EQ(small->queue_state, queue_wait_download);
    ASSERT_EQ(big->queue_state, queue_wait_download);

    // Sorting a view of every task changes the admission order too ...
    ASSERT_TRUE(tasks->set_sort(L"Size", sort_descending));
    EXPECT_EQ(tasks->queue_sort_column(), L"Size");
    // ... but not while the view shows "all" through mode 5.
    tasks->set_filter(5, {}, L"");
    ASSERT_TRUE(tasks->set_sort(L"Size", sort_ascending));
    // The view now sorts ascending while the queue keeps the descending order set before, so the
    // two can differ.
    EXPECT_EQ(tasks->queue_sort_direction(), sort_descending);
    EXPECT_EQ(view_names(), L"firstsmallbig");

    first->stop();
    // The freed slot goes to big, the larger one, although small stands before it in the view.
    EXPECT_EQ(e(big).state, task_state_run);
    EXPECT_EQ(small->queue_state, queue_wait_download);
}

TEST(FileOrderRanges, ThePendingFileRunsAloneAndTheRestWaitsAtTheLowestPriority) {
    auto files = [](std::vector<std::pair<int, int>> progress_priority) {
        std::vector<task_file_t> out;
        for (auto [progress, priority] : progress_priority) {
            task_file_t f;
            f.progress_permille = progress;
            f.priority = priority;
            out.push_back(f);
        }
        return out;
    };
    auto text = [](const std::vector<file_priority_range_t>& ranges) {
        std::string s;
        for (const auto& r : ranges) {
            // Ranges are half-open: "1-3:0 " covers files 1 and 2 at priority 0.
            s += std::to_string(r.first) + "-" + std::to_string(r.end) + ":" + std::to_string(r.priority) + " ";
        }
        return s;
    };
    struct case_t {
        std::vector<task_file_t> files;
        // Must name every file index exactly once. Orders that are too short, repeat an index or
        // go past the last file are refused, and so is an empty file list; the ranges then stay
        // empty.
        std::vector<std::uint32_t> order;
        bool ok;
        // In the first case file 2 is finished, so file 0, next in the order, gets priority 1 and
        // files 1 and 2 share a range at 0. In the second, file 1 has priority -1 and appears in
        // no range, which splits files 0 and 2; file 3 is the one that runs.
        std::string ranges;
    } cases[] = {
        {files({{0, 0}, {0, 0}, {1000, 0}}), {2, 0, 1}, true, "0-1:1 1-3:0 "},
        {files({{0, 0}, {0, -1}, {0, 0}, {0, 0}}), {1, 3, 0, 2}, true, "3-4:1 0-1:0 2-3:0 "},
        {files({{1000, 0}, {0, -1}}), {0, 1}, true, "0-1:0 "},
        {files({{0, 0}, {0, 0}}), {0}, false, ""},
        {files({{0, 0}, {0, 0}}), {0, 0}, false, ""},
        {files({{0, 0}, {0, 0}}), {0, 2}, false, ""},
        {files({}), {}, false, ""},
    };
    for (const case_t& c : cases) {
        std::vector<file_priority_range_t> ranges;
        EXPECT_EQ(FileOrderManager::make_ranges(c.files, c.order, ranges), c.ok);
        EXPECT_EQ(text(ranges), c.ranges);
    }
}

TEST_F(TaskViewTest, StartingATaskHandsItsFileOrderToTheEngine) {
    // Set before add(), because the engine is created in there and should already have its three
    // files.
    prepare_engine = [](FakeEngine& e) {
        e.files.resize(3);
        e.files[2].progress_permille = 1000;
    };
    TaskBasic* t = add(L"ordered");
    FileOrderManager& order = *t->torrent->file_order();
    // Same shape as the first case above: file 2 is finished, so file 0 is the pending one.
    order.order = {2, 0, 1};
    t->start();
    dispatch();
    EXPECT_EQ(std::count(log.begin(), log.end(), "set_file_priorities 0-1:1 1-3:0"), 0);  // switched off
    order.enabled = true;
    t->torrent->on_task_notify(Core_BitTorrent::task_notify_file);
    dispatch();
    // Once the order is enabled, the file notification hands it over, and exactly once.
    EXPECT_EQ(std::count(log.begin(), log.end(), "set_file_priorities 0-1:1 1-3:0"), 1);
}

}  // namespace
