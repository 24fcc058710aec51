#pragma once
// An engine's request to run its next state, as handed to the task pool for
// admission.
#include "core/bittorrent/task/bittorrent_task_wrapper.h"

namespace Core_TaskManage {

class TaskBasic;

struct RequestParam {
    TaskBasic* task = nullptr;
    Core_BitTorrent::task_run_state_enum requested_state = Core_BitTorrent::task_state_stop;
    Core_BitTorrent::task_run_state_enum current_state = Core_BitTorrent::task_state_stop;
};

}  // namespace Core_TaskManage
