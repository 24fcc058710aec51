#pragma once
// Work that a task's helpers finish on other threads comes back to the task
// on the GUI thread as one of these internal events.
namespace Core_BitTorrent {

enum internal_task_event_enum : int {
    internal_event_download_finished = 0,
    internal_event_hash_finished = 1,
    internal_event_file_move_finished = 2,
};

}  // namespace Core_BitTorrent
