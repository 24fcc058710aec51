/*
 * Keeps one process-wide pointer to the task pool; install only replaces it and never deletes the
 * old one.
 */
#include "core/taskmanage/task_pool_handler.h"

namespace Core_TaskManage {

namespace {

TaskPoolHandler* installed_pool = nullptr;

}  // namespace

TaskPoolHandler* TaskPoolHandler::installed() { return installed_pool; }

void TaskPoolHandler::install(TaskPoolHandler* pool) { installed_pool = pool; }

}  // namespace Core_TaskManage
