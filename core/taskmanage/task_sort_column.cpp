/*
 * Turns tasks into comparable keys for a named column and orders them by those keys. A column name
 * is looked up in a fixed table, whose entry points to a function that reads the task, its torrent
 * engine or the installed callback. Both ways of ordering end in task_sort_key_before, which
 * applies the direction and answers false when a key is absent. TaskComparator reads two fresh
 * keys on each call, while sort_tasks works on keys collected beforehand.
 */
#include "core/taskmanage/task_sort_column.h"

#include "core/bittorrent/task/task_info.h"
#include "core/bittorrent/task/task_status.h"
#include "core/taskmanage/interface_task_manage_callback.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_bit_torrent.h"
#include "core/taskmanage/task_pool.h"

#include <algorithm>
#include <cwchar>
#include <limits>
#include <numeric>

namespace Core_TaskManage {

using Core_BitTorrent::task_info_t;
using Core_BitTorrent::task_status_t;
using sort_key = task_sort_key_t;

namespace {

bool is_queued(const TaskBasic* t) { return t->queue_state != queue_none; }

sort_key number(std::int64_t v) { return sort_key{sort_key::numbers, {v}, {}}; }
sort_key no_key() { return sort_key{}; }
sort_key text(std::wstring v, sort_key::kind_enum kind) { return sort_key{kind, {}, std::move(v)}; }

// Goes straight to the task's torrent, so key functions test is_bittorrent before calling this or
// status_of.
task_info_t info_of(const TaskBasic* t) {
    task_info_t info;
    t->torrent->get_task_info(info);
    return info;
}
task_status_t status_of(const TaskBasic* t) {
    task_status_t status;
    t->torrent->get_statistics(status);
    return status;
}

// Running, not waiting in a queue and not finished.
bool is_active_download(const TaskBasic* t, const task_status_t& s) {
    return t->is_running() && !is_queued(t) && s.progress != 1000;
}

// Keeps the order of unsigned 64-bit values among signed ones.
std::int64_t unsigned_key(std::uint64_t v) { return static_cast<std::int64_t>(v ^ (std::uint64_t{1} << 63)); }

// The special values are handled before the subtraction, which yields a plain count only for real
// dates. Ascending, negative infinity comes first, then real dates, then tasks without a date,
// then positive infinity. One second after the start of 1970 gives 1000000.
std::int64_t time_key(const boost::posix_time::ptime& t) {
    if (t.is_not_a_date_time()) return std::numeric_limits<std::int64_t>::max() - 1;
    if (t.is_pos_infinity()) return std::numeric_limits<std::int64_t>::max();
    if (t.is_neg_infinity()) return std::numeric_limits<std::int64_t>::min();
    return (t - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_microseconds();
}

sort_key key_name(TaskBasic* t) { return is_bittorrent(t) ? text(t->display_name(), sort_key::text_locale) : no_key(); }

// With no callback installed no task has a key, so sorting by this column leaves the list in its
// existing order.
sort_key key_post(TaskBasic* t) {
    InterfaceTaskManage_Callback* cb = task_manage_callback();
    return cb ? number(cb->post_sort_key(t)) : no_key();
}

sort_key key_snapshot(TaskBasic* t) {
    InterfaceTaskManage_Callback* cb = task_manage_callback();
    return cb ? number(cb->snapshot_sort_key(t)) : no_key();
}

// State 0 and tasks that are not BitTorrent share the key -1, so they tie.
sort_key key_preview_state(TaskBasic* t) {
    std::int32_t v = is_bittorrent(t) ? t->torrent->get_launch_state() : 0;
    if (v == 0) v = -1;
    return number(static_cast<std::int16_t>(v));
}

// The second test overrides the first: a finished task with the vip flag gets -1, not 1. Ascending
// order is therefore finished or download-type tasks, then those without the flag, then those with
// it.
sort_key key_vip(TaskBasic* t) {
    std::int32_t v = is_bittorrent(t) && t->vip ? 1 : 0;
    if (t->is_finished() || t->type == task_type_download) v = -1;
    return number(static_cast<std::int16_t>(v));
}

// The key is not the size itself: unsigned_key flips the top bit, so size 0 becomes the smallest
// signed value. Such keys may only be compared with each other.
sort_key key_size(TaskBasic* t) { return is_bittorrent(t) ? number(unsigned_key(info_of(t).total_size)) : no_key(); }
sort_key key_progress(TaskBasic* t) { return is_bittorrent(t) ? number(status_of(t).progress) : no_key(); }
sort_key key_download_size(TaskBasic* t) {
    return is_bittorrent(t) ? number(status_of(t).downloaded_since_start) : no_key();
}
sort_key key_upload_size(TaskBasic* t) {
    return is_bittorrent(t) ? number(status_of(t).uploaded_since_start) : no_key();
}

// The -1 keeps inactive tasks apart from active ones that receive nothing: descending, rates 500
// and 0 come before -1. One status snapshot serves both the test and the rate.
sort_key key_download(TaskBasic* t) {
    if (!is_bittorrent(t)) return no_key();
    const task_status_t s = status_of(t);
    return number(is_active_download(t, s) ? s.download_rate : -1);
}

// Unlike the download column, other task types get -1 here instead of no key, and a finished task
// that still runs shows its real rate.
sort_key key_upload(TaskBasic* t) {
    if (!is_bittorrent(t) || !t->is_running() || is_queued(t)) return number(-1);
    return number(status_of(t).upload_rate);
}

sort_key key_lt_seeding(TaskBasic* t) { return number(static_cast<std::int32_t>(t->seeding_meter.average())); }

sort_key key_left_time(TaskBasic* t) {
    if (!is_bittorrent(t)) return no_key();
    const task_status_t s = status_of(t);
    // The unsigned cast keeps a negative time away from the -1 of inactive tasks: -1 seconds
    // becomes 4294967295 and sorts after the shorter times.
    return number(is_active_download(t, s) ? static_cast<std::int64_t>(static_cast<std::uint32_t>(s.remaining_seconds))
                                           : -1);
}

sort_key key_left_size(TaskBasic* t) {
    if (!is_bittorrent(t)) return no_key();
    const task_status_t s = status_of(t);
    return number(is_active_download(t, s) ? s.bytes_left : -1);
}

// Idle tasks (stopped, hashing, moving) before running ones; running ones by
// connected seeds, connected peers, seeds and known peers.
sort_key key_seed(TaskBasic* t) {
    if (!is_bittorrent(t)) return no_key();
    if (t->torrent->get_state() != Core_BitTorrent::task_state_run) return sort_key{sort_key::numbers, {0}, {}};
    const task_status_t s = status_of(t);
    // Vectors compare element by element, so {1, 5, 2, 8, 9} goes after {1, 4, 90, 90, 90}. An
    // idle task's {0} is decided at the first element, so the differing lengths do not matter.
    return sort_key{sort_key::numbers, {1, s.connected_seeds, s.connected_peers, s.seeds, s.known_peers}, {}};
}

sort_key key_share(TaskBasic* t) {
    if (t->type == task_type_download) return number(-1);
    return is_bittorrent(t) ? number(status_of(t).share_ratio) : no_key();
}

sort_key key_health(TaskBasic* t) {
    if (!is_bittorrent(t) || !t->is_running() || is_queued(t)) return number(-1);
    const task_status_t s = status_of(t);
    return number(s.connected_peers > 0 && s.progress == 1000 ? -1 : s.health);
}

std::int32_t status_rank(TaskBasic* t) {
    // Tested before the engine state, so a queued task whose engine is stopped ranks 80, not 0.
    if (is_queued(t)) return 80;
    switch (t->torrent->get_state()) {
        case Core_BitTorrent::task_state_stop:
            return 0;
        case Core_BitTorrent::task_state_hash:
            return 50;
        case Core_BitTorrent::task_state_move:
            return 60;
        case Core_BitTorrent::task_state_run:
            break;
    }
    if (!t->torrent->has_metadata()) return 70;
    const task_status_t s = status_of(t);
    // Having no connected peer outweighs progress: a finished running task without peers ranks 10
    // or 20, and 40 only once a peer is connected.
    if (s.connected_peers == 0) return s.tracker_ok ? 10 : 20;
    return s.progress == 1000 ? 40 : 30;
}

sort_key key_status(TaskBasic* t) { return is_bittorrent(t) ? number(status_rank(t)) : no_key(); }
sort_key key_type(TaskBasic* t) { return text(t->type_text(), sort_key::text_ordinal); }
sort_key key_comment(TaskBasic* t) {
    return is_bittorrent(t) ? text(info_of(t).comment, sort_key::text_ordinal) : no_key();
}
sort_key key_start_time(TaskBasic* t) { return number(time_key(t->create_date())); }
sort_key key_finish_time(TaskBasic* t) { return number(time_key(t->finish_date())); }

// Whether x < y.
bool key_less(const sort_key& x, const sort_key& y) {
    // Only x's kind is examined; task_sort_key_before has already made sure that both kinds are
    // equal.
    switch (x.kind) {
        case sort_key::numbers:
            return x.values < y.values;
        case sort_key::text_ordinal:
            return x.text < y.text;
        case sort_key::text_locale:
            // Collation follows the C locale in force, so the order of names can change with it,
            // unlike the ordinal texts above.
            return std::wcscoll(x.text.c_str(), y.text.c_str()) < 0;
        case sort_key::none:
            break;
    }
    return false;
}

}  // namespace

const std::vector<task_sort_column_t>& task_sort_columns() {
    // Built on the first call and never changed, so pointers that find_task_sort_column returns
    // into it stay valid.
    static const std::vector<task_sort_column_t> columns{
        {L"Name", key_name},
        {L"Post", key_post},
        {L"Snapshot", key_snapshot},
        {L"PreviewState", key_preview_state},
        {L"VIP", key_vip},
        {L"Size", key_size},
        {L"Progress", key_progress},
        {L"DownloadSize", key_download_size},
        {L"UploadSize", key_upload_size},
        {L"Download", key_download},
        {L"Upload", key_upload},
        {L"LTSeeding", key_lt_seeding},
        {L"LeftTime", key_left_time},
        {L"LeftSize", key_left_size},
        {L"Seed", key_seed},
        {L"Share", key_share},
        {L"Health", key_health},
        {L"Status", key_status},
        {L"Type", key_type},
        {L"Comment", key_comment},
        {L"StartTime", key_start_time},
        {L"FinishTime", key_finish_time},
    };
    return columns;
}

const task_sort_column_t* find_task_sort_column(const std::wstring& name) {
    for (const task_sort_column_t& c : task_sort_columns()) {
        if (name == c.name) return &c;
    }
    return nullptr;
}

bool task_sort_key_before(const sort_key& a, const sort_key& b, std::int32_t direction) {
    if (a.kind == sort_key::none || b.kind == sort_key::none || a.kind != b.kind) return false;
    // Descending swaps the operands instead of negating the result. For equal keys such as 5 and 5
    // a negation would answer true both ways, which a sort cannot accept.
    return direction == sort_ascending ? key_less(a, b) : key_less(b, a);
}

// The column is looked up once, here; assigning another name to the column field later does not
// change entry.
TaskComparator::TaskComparator(const std::wstring& column_name, std::int32_t dir)
    : direction(dir), column(column_name), entry(find_task_sort_column(column_name)) {}

bool TaskComparator::operator()(TaskBasic* a, TaskBasic* b) const {
    if (entry == nullptr) return false;
    return task_sort_key_before(entry->key(a), entry->key(b), direction);
}

void sort_tasks(std::vector<TaskBasic*>& tasks, const std::wstring& column, std::int32_t direction) {
    const task_sort_column_t* entry = find_task_sort_column(column);
    if (entry == nullptr || (direction != sort_ascending && direction != sort_descending)) return;
    std::vector<sort_key> keys;
    keys.reserve(tasks.size());
    for (TaskBasic* t : tasks) keys.push_back(entry->key(t));
    // Positions are sorted rather than tasks, so each index keeps leading to both its task and its
    // key. Keys {3, none, 1} turn order {0, 1, 2} into {2, 0, 1} ascending and {0, 2, 1}
    // descending.
    std::vector<std::size_t> order(tasks.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&keys, direction](std::size_t i, std::size_t j) {
        const bool has_i = keys[i].kind != sort_key::none;
        const bool has_j = keys[j].kind != sort_key::none;
        // Decided before the direction applies, so tasks without a key come last either way.
        // Without this step a missing key would tie with both 1 and 2 although 1 goes before 2,
        // and stable_sort needs ties to be consistent.
        if (has_i != has_j) return has_i;
        return has_i && task_sort_key_before(keys[i], keys[j], direction);
    });
    std::vector<TaskBasic*> sorted;
    sorted.reserve(tasks.size());
    for (std::size_t i : order) sorted.push_back(tasks[i]);
    tasks.swap(sorted);
}

}  // namespace Core_TaskManage
