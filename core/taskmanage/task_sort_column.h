#pragma once
// The named columns a task view can be sorted by, each with its key of a
// task, and the comparator over two tasks. Keys are compared in a direction:
// ascending answers key(a) < key(b), descending key(b) < key(a). A task
// whose key a column cannot give (a column of BitTorrent tasks only, a key
// of the callback without one) compares false both ways.
#include <cstdint>
#include <string>
#include <vector>

namespace Core_TaskManage {

class TaskBasic;

enum sort_direction_enum {
    sort_ascending = 0,
    sort_descending = 1,
    sort_none = 2,  // task-list order
};

// A task's key for one column: numbers compared in order, or a text.
struct task_sort_key_t {
    enum kind_enum { none, numbers, text_ordinal, text_locale };
    kind_enum kind = none;  // none: the task has no key in this column
    std::vector<std::int64_t> values;
    std::wstring text;
};

struct task_sort_column_t {
    const wchar_t* name;
    task_sort_key_t (*key)(TaskBasic* task);
};

// The 22 columns, in their table order.
const std::vector<task_sort_column_t>& task_sort_columns();
// The column of that exact name; null when there is none.
const task_sort_column_t* find_task_sort_column(const std::wstring& name);

// Whether key a goes before key b in direction; false when either has none.
bool task_sort_key_before(const task_sort_key_t& a, const task_sort_key_t& b, std::int32_t direction);

class TaskComparator {
public:
    TaskComparator(const std::wstring& column, std::int32_t direction);
    // Whether a goes before b; false without a column of that name.
    bool operator()(TaskBasic* a, TaskBasic* b) const;

    std::int32_t direction;
    std::wstring column;
    const task_sort_column_t* entry;
};

// Sorts tasks by column in direction. Every key is read once before the
// sort, so figures that change meanwhile (rates, peers) cannot break the
// order the sort relies on, and tasks without a key keep their order after
// every task that has one. Nothing for an unknown column or direction 2.
void sort_tasks(std::vector<TaskBasic*>& tasks, const std::wstring& column, std::int32_t direction);

}  // namespace Core_TaskManage
