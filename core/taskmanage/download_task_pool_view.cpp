// The task pool's view: filter, sort and the admission order of waiting
// tasks.
#include "core/common/string_utils.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/task_basic.h"
#include "core/taskmanage/task_pool.h"
#include "core/taskmanage/task_sort_column.h"

#include <algorithm>

namespace Core_TaskManage {

namespace {

// set_filter stores the mode without checking it, so passes_mode also has to cope with values that
// have no name here. Those, 0 and 5 among them, take its default branch and let every task
// through.
enum filter_mode_enum {
    filter_unfinished = 1,
    filter_finished = 2,
    filter_seeding = 3,
    filter_active = 4,
    filter_nothing = 6,
};

bool passes_mode(TaskBasic* task, std::int32_t mode) {
    switch (mode) {
        case filter_unfinished:
            return !task->is_finished();
        case filter_finished:
            return task->is_finished();
        case filter_seeding:
            return task->is_seeding();
        case filter_active:
            // A stopped task still counts as active while it sits in a queue. Hidden are tasks
            // that are both stopped and in no queue.
            return !(task->is_stopped() && task->queue_state == queue_none);
        case filter_nothing:
            return false;
        default:
            return true;
    }
}

// Every blank-separated word of text occurs in the display name, both in
// lower case.
bool passes_text(TaskBasic* task, const std::wstring& text) {
    if (text.empty()) return true;
    const std::wstring name = Core_Common::to_lower_copy(task->display_name());
    std::vector<std::wstring> words;
    Core_Common::split(Core_Common::to_lower_copy(text), L" ", words);
    return std::all_of(words.begin(), words.end(), [&name](const std::wstring& word) {
        // An empty word matches every name, so extra blanks in the text cannot hide a task.
        return word.empty() || name.find(word) != std::wstring::npos;
    });
}

}  // namespace

// With in_view set, the result is a position in view_, and -1 also covers a task that is in the
// list but was filtered out.
int DownloadTaskPool::index_of(const TaskBasic* task, bool in_view) const {
    if (!in_view) return PoolBasic::index_of(task);
    const auto it = std::find(view_.begin(), view_.end(), task);
    return it == view_.end() ? -1 : static_cast<int>(it - view_.begin());
}

int DownloadTaskPool::view_to_list_index(int view_index) const {
    if (view_index < 0 || static_cast<std::size_t>(view_index) >= view_.size()) return -1;
    // The task pointer links the two orders: a view position gives the pointer, and the base class
    // searches the list for it.
    return PoolBasic::index_of(view_[static_cast<std::size_t>(view_index)]);
}

int DownloadTaskPool::list_to_view_index(int list_index) const {
    if (list_index < 0 || static_cast<std::size_t>(list_index) >= tasks_.size()) return -1;
    return index_of(tasks_[static_cast<std::size_t>(list_index)], true);
}

// A task must pass the mode, carry at least one of the filter tags if there are any, and match the
// text. It goes to the end of the view without a search for an earlier copy, so a caller must not
// offer a task that is already there.
void DownloadTaskPool::offer_to_view(TaskBasic* task) {
    if (!passes_mode(task, filter_mode_)) return;
    if (!filter_tags_.empty() && std::none_of(filter_tags_.begin(), filter_tags_.end(),
                                              [task](const std::wstring& tag) { return task->has_tag(tag); })) {
        return;
    }
    if (!passes_text(task, filter_text_)) return;
    view_.push_back(task);
}

void DownloadTaskPool::rebuild_view() {
    view_.clear();
    for (TaskBasic* task : tasks_) offer_to_view(task);
}

void DownloadTaskPool::resort_view() {
    if (sort_direction_ == sort_none) {
        // sort_none means list order, which sorting the present view could not bring back, so the
        // view is built again from tasks_.
        rebuild_view();
    } else if (!sort_column_.empty()) {
        sort_tasks(view_, sort_column_, sort_direction_);
    }
}

void DownloadTaskPool::set_filter(std::int32_t mode, const std::vector<std::wstring>& tags, const std::wstring& text) {
    filter_mode_ = mode;
    filter_tags_.clear();
    for (const std::wstring& tag : tags) {
        // Empty tags are dropped because offer_to_view takes an empty filter_tags_ as no tag
        // filter. A list holding one empty tag therefore hides nothing.
        if (!tag.empty()) filter_tags_.push_back(tag);
    }
    filter_text_ = text;
    rebuild_view();
}

void DownloadTaskPool::refresh_view() { rebuild_view(); }

bool DownloadTaskPool::set_sort(const std::wstring& column, std::int32_t direction) {
    // Both checks come before the first assignment, so a refused call leaves the earlier sort in
    // force.
    if (find_task_sort_column(column) == nullptr) return false;
    if (direction < sort_ascending || direction > sort_none) return false;
    sort_column_ = column;
    sort_direction_ = direction;
    // Modes 0 to 4 also hand their sort to the waiting tasks. A sort chosen under mode 6 changes
    // the view alone, and the queue keeps the column and direction it had.
    if (filter_mode_ >= 0 && filter_mode_ <= filter_active) {
        queue_sort_column_ = column;
        queue_sort_direction_ = direction;
    }
    resort_view();
    return true;
}

bool DownloadTaskPool::sort_by_view_order(std::vector<TaskBasic*>& tasks) const {
    // Without a queue sort the tasks stay in the order the caller gave them, and that still counts
    // as success.
    if (queue_sort_column_.empty() || queue_sort_direction_ == sort_none) return true;
    sort_tasks(tasks, queue_sort_column_, queue_sort_direction_);
    return true;
}

}  // namespace Core_TaskManage
