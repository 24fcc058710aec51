#pragma once
// The life of a BitTorrent task as one explicit state machine: the states a
// task passes through between stopped and running, checking and moving its
// data, the steps under way between them (files opened or closed on the
// storage thread, a check waiting for its thread), and one table of the
// transitions. The machine is pure: no disk, no threads, no task. The task
// (BitTorrentTask) owns one, feeds it the events of its steps and of the
// outcomes that come back from other threads, and carries out the actions
// the table returns.
#include <cstddef>
#include <span>
#include <string>

namespace Core_BitTorrent {

enum class task_life_enum : int {
    stopped,
    // A start's files are opened on the storage thread; the task still
    // counts as stopped.
    starting,
    running,
    // The stop from running: the files are written, checked and closed on
    // the storage thread; the task still counts as running.
    stopping,
    // That stop is recorded (told to the tracker, detail file saved); it
    // completes once the storage thread is done.
    stop_recorded,
    // A check admitted without a look at the files waits for its own look.
    check_looking,
    checking,
    // The stop of a check waits for that look, then for the check's thread.
    check_stop_waits_look,
    // The stop of a check waits for the check's thread to end its work.
    check_stop_waits,
    // The check is over: its files are closed on the storage thread.
    check_stopping,
    // The check's end is recorded; the stop completes once the files are.
    check_stop_recorded,
    moving,
    // Stopped, with a step asked for while the files opened for a change of
    // the file priorities (or for a check that could not start) are still
    // closed on the storage thread: the step is taken once they are.
    step_waits_for_files,
};

enum class task_life_event_enum : int {
    // The owner lets the next queued step run.
    move_on,
    // The queued target taken for that step.
    target_run,
    target_stop,
    target_hash,
    target_move,
    // The step's action has returned.
    action_returned,
    // The start's files go to the storage thread to be opened.
    files_opening,
    // Their outcome is back (opened or not).
    files_opened,
    // The run begins (the start's own steps are done).
    run_began,
    // The stop's files go to the storage thread.
    stop_files_out,
    // The stop is told and saved.
    stop_recorded,
    // The storage thread is done with the stop's files (or a check's thread
    // took the rest of its stop over).
    stop_done,
    // The check's look at the files goes to the storage thread.
    check_look_out,
    // That look is back.
    check_look_done,
    // The check begins: its files are prepared and it runs.
    check_began,
    // The check's stop waits for the check's thread.
    check_stop_waits,
    // The check's stop closes its files.
    check_files_closing,
    // The check's end is saved.
    check_stop_recorded,
    move_began,
    move_ended,
    // A step asked for finds the stopped task's files still being closed.
    files_still_closing,
    // They are closed.
    files_closed,
};

// What the task does for a transition.
enum class task_life_action_enum : int {
    start,       // task_action_start
    stop,        // task_action_stop
    check,       // task_action_hash
    check_stop,  // task_action_hash_stop
    move,        // task_action_move
    move_stop,   // task_action_move_stop
    // The step is over: a fault queues the stop, and the owner hears that
    // the action finished (finish_state_move).
    finish_step,
    // The action before it has returned: the task reports action_returned
    // and carries out what that gives (the step finishes now, unless a
    // start's or a stop's files are still out and their outcome finishes
    // it).
    settle,
    // Has the step taken once the files being closed are
    // (files_closed).
    wait_for_files,
    // The step put off is taken now (task_state_move_on).
    move_on,
};

// One transition: refused (the state stays and nothing is done), or the new
// state and the actions in order.
struct task_life_step_t {
    bool accepted = false;
    task_life_enum state = task_life_enum::stopped;
    std::span<const task_life_action_enum> actions;
};

class TaskLifeMachine {
public:
    // The table's transition for the state and the event.
    static task_life_step_t transition(task_life_enum state, task_life_event_enum event);
    // Takes the table's transition from the current state when it is
    // accepted.
    task_life_step_t on(task_life_event_enum event);
    task_life_enum state() const { return state_; }

    // A stop from running or from the check is under way: no queued step
    // runs before it completes.
    bool stop_under_way() const;
    // The start's files are being opened.
    bool starting() const { return state_ == task_life_enum::starting; }
    // The stop of a check waits for the check's thread (and maybe its look).
    bool check_stop_waits() const;
    // A check's look at the files is out.
    bool check_look_out() const;
    // The stop under way ends a check: the task shows the check until the
    // stop records its end.
    bool check_stop_under_way() const;

    static std::wstring name(task_life_enum state);
    static std::wstring event_name(task_life_event_enum event);

private:
    task_life_enum state_ = task_life_enum::stopped;
};

}  // namespace Core_BitTorrent
