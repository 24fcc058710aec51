/*
 * Decides what a task may do next by looking up its state and an event in one constant table. The
 * task feeds an event to on(), which stores the new state and hands back the row's actions;
 * carrying those out raises further events, so control runs in a loop between the task and the
 * table. Rows for queued targets keep the state as it is, and the events reported while the action
 * runs are what change it. The remaining queries read only the stored state, and the name
 * functions turn states and events into text.
 */
#include "core/bittorrent/task/task_life_machine.h"

#include <array>

namespace Core_BitTorrent {

namespace {

using LS = task_life_enum;
using LE = task_life_event_enum;
using LA = task_life_action_enum;

// The actions of the table's rows.
constexpr std::array<LA, 0> life_no_actions{};
// These arrays are constants at namespace scope because the rows, and the steps returned to the
// caller, hold only spans into them. An array with a shorter life would leave those spans
// dangling.
constexpr std::array<LA, 1> life_finish_actions{LA::finish_step};
// The order matters: start reports its own events first, so settle meets the state they led to. If
// files_opening has moved the task to starting, action_returned gives no action and the step stays
// open. If run_began has already led to running, it gives finish_step.
constexpr std::array<LA, 2> life_start_actions{LA::start, LA::settle};
// A stop that sent files out is in stopping when settle runs, so the step stays open. One recorded
// at once is back in stopped, and settle finishes it.
constexpr std::array<LA, 2> life_stop_actions{LA::stop, LA::settle};
// The step of a check ends when the check is under way, not when it is done: action_returned
// finishes it in check_looking and in checking alike.
constexpr std::array<LA, 2> life_check_actions{LA::check, LA::settle};
// While the check's stop waits or closes files, settle finishes nothing. The states of that stop
// accept action_returned without an action, and the step stays open until the stop's outcome.
constexpr std::array<LA, 2> life_check_stop_actions{LA::check_stop, LA::settle};
// As with a check, the step is finished while the state is still moving; the later move_ended
// belongs to no open step and only leads back to stopped.
constexpr std::array<LA, 2> life_move_actions{LA::move, LA::settle};
constexpr std::array<LA, 2> life_move_stop_actions{LA::move_stop, LA::settle};
// There is no settle here, since the step has not run yet. The state step_waits_for_files accepts
// files_closed alone, so targets, move_on and action_returned are refused until then.
constexpr std::array<LA, 1> life_wait_for_files_actions{LA::wait_for_files};
// Goes with the return to stopped, where move_on is accepted again and the step that was put off
// can be taken.
constexpr std::array<LA, 1> life_move_on_actions{LA::move_on};

// One row of the table: the pair of from and event is the key, to and actions are the result. An
// empty action list is still an accepted transition, one that changes the state silently or does
// nothing at all.
struct life_row_t {
    LS from;
    LE event;
    LS to;
    std::span<const LA> actions;
};

// Every accepted transition; any other (state, event) is refused.
//
// A target step's action is followed by `settle`: the task carries that
// out by reporting action_returned, which finishes the step at once
// in a settled state, and leaves it to the start's or the stop's outcome
// when their files are still out. A target that is the task's own state
// already is consumed silently; one that cannot follow the state is
// dropped and the step finished.
constexpr std::array life_table{
    // The owner lets a queued step run; a start or a stop under way admits
    // none.
    life_row_t{LS::stopped, LE::move_on, LS::stopped, life_no_actions},
    life_row_t{LS::running, LE::move_on, LS::running, life_no_actions},
    life_row_t{LS::check_looking, LE::move_on, LS::check_looking, life_no_actions},
    life_row_t{LS::checking, LE::move_on, LS::checking, life_no_actions},
    life_row_t{LS::moving, LE::move_on, LS::moving, life_no_actions},

    life_row_t{LS::stopped, LE::target_run, LS::stopped, life_start_actions},
    life_row_t{LS::stopped, LE::target_stop, LS::stopped, life_no_actions},
    life_row_t{LS::stopped, LE::target_hash, LS::stopped, life_check_actions},
    life_row_t{LS::stopped, LE::target_move, LS::stopped, life_move_actions},

    life_row_t{LS::running, LE::target_run, LS::running, life_no_actions},
    life_row_t{LS::running, LE::target_stop, LS::running, life_stop_actions},
    life_row_t{LS::running, LE::target_hash, LS::running, life_finish_actions},
    life_row_t{LS::running, LE::target_move, LS::running, life_finish_actions},

    life_row_t{LS::check_looking, LE::target_run, LS::check_looking, life_finish_actions},
    life_row_t{LS::check_looking, LE::target_stop, LS::check_looking, life_check_stop_actions},
    life_row_t{LS::check_looking, LE::target_hash, LS::check_looking, life_no_actions},
    life_row_t{LS::check_looking, LE::target_move, LS::check_looking, life_finish_actions},

    life_row_t{LS::checking, LE::target_run, LS::checking, life_finish_actions},
    life_row_t{LS::checking, LE::target_stop, LS::checking, life_check_stop_actions},
    life_row_t{LS::checking, LE::target_hash, LS::checking, life_no_actions},
    life_row_t{LS::checking, LE::target_move, LS::checking, life_finish_actions},

    life_row_t{LS::moving, LE::target_run, LS::moving, life_finish_actions},
    life_row_t{LS::moving, LE::target_stop, LS::moving, life_move_stop_actions},
    life_row_t{LS::moving, LE::target_hash, LS::moving, life_finish_actions},
    life_row_t{LS::moving, LE::target_move, LS::moving, life_no_actions},

    // The step's action returned: settled states finish the step now.
    life_row_t{LS::stopped, LE::action_returned, LS::stopped, life_finish_actions},
    life_row_t{LS::running, LE::action_returned, LS::running, life_finish_actions},
    life_row_t{LS::check_looking, LE::action_returned, LS::check_looking, life_finish_actions},
    life_row_t{LS::checking, LE::action_returned, LS::checking, life_finish_actions},
    life_row_t{LS::moving, LE::action_returned, LS::moving, life_finish_actions},
    life_row_t{LS::starting, LE::action_returned, LS::starting, life_no_actions},
    life_row_t{LS::stopping, LE::action_returned, LS::stopping, life_no_actions},
    life_row_t{LS::stop_recorded, LE::action_returned, LS::stop_recorded, life_no_actions},
    life_row_t{LS::check_stop_waits_look, LE::action_returned, LS::check_stop_waits_look, life_no_actions},
    life_row_t{LS::check_stop_waits, LE::action_returned, LS::check_stop_waits, life_no_actions},
    life_row_t{LS::check_stopping, LE::action_returned, LS::check_stopping, life_no_actions},
    life_row_t{LS::check_stop_recorded, LE::action_returned, LS::check_stop_recorded, life_no_actions},

    // Start.
    life_row_t{LS::stopped, LE::files_opening, LS::starting, life_no_actions},
    life_row_t{LS::starting, LE::files_opened, LS::stopped, life_no_actions},
    life_row_t{LS::stopped, LE::run_began, LS::running, life_no_actions},

    // Stop of a run: at once (a torrent still fetched has no files), or
    // once the storage thread has done the files.
    life_row_t{LS::running, LE::stop_files_out, LS::stopping, life_no_actions},
    life_row_t{LS::running, LE::stop_recorded, LS::stopped, life_no_actions},
    life_row_t{LS::stopping, LE::stop_recorded, LS::stop_recorded, life_no_actions},
    life_row_t{LS::stop_recorded, LE::stop_done, LS::stopped, life_no_actions},

    // Check.
    life_row_t{LS::stopped, LE::check_look_out, LS::check_looking, life_no_actions},
    life_row_t{LS::check_looking, LE::check_look_done, LS::checking, life_no_actions},
    life_row_t{LS::stopped, LE::check_began, LS::checking, life_no_actions},
    life_row_t{LS::checking, LE::check_began, LS::checking, life_no_actions},

    // Stop of a check: waits for the check's look and thread, then closes
    // the files; a task going away hands the rest of it to the check's
    // thread (stop_done while it waits).
    life_row_t{LS::check_looking, LE::check_stop_waits, LS::check_stop_waits_look, life_no_actions},
    life_row_t{LS::checking, LE::check_stop_waits, LS::check_stop_waits, life_no_actions},
    life_row_t{LS::check_stop_waits_look, LE::check_look_done, LS::check_stop_waits, life_no_actions},
    life_row_t{LS::checking, LE::check_files_closing, LS::check_stopping, life_no_actions},
    life_row_t{LS::check_stop_waits, LE::check_files_closing, LS::check_stopping, life_no_actions},
    life_row_t{LS::check_stop_waits_look, LE::check_files_closing, LS::check_stopping, life_no_actions},
    life_row_t{LS::check_stopping, LE::check_stop_recorded, LS::check_stop_recorded, life_no_actions},
    life_row_t{LS::check_stop_recorded, LE::stop_done, LS::stopped, life_no_actions},
    life_row_t{LS::check_stop_waits, LE::stop_done, LS::stopped, life_no_actions},

    // Move of the finished files.
    life_row_t{LS::stopped, LE::move_began, LS::moving, life_no_actions},
    life_row_t{LS::moving, LE::move_ended, LS::stopped, life_no_actions},

    // A step of a stopped task waits for its files to be closed.
    life_row_t{LS::stopped, LE::files_still_closing, LS::step_waits_for_files, life_wait_for_files_actions},
    life_row_t{LS::step_waits_for_files, LE::files_closed, LS::stopped, life_move_on_actions},
};

}  // namespace

// Searches the rows from the top and takes the first match, so a second row with the same state
// and event would never be reached. Nothing is stored here, which lets a caller ask what an event
// would do without taking the transition.
task_life_step_t TaskLifeMachine::transition(task_life_enum state, task_life_event_enum event) {
    for (const life_row_t& row : life_table) {
        if (row.from == state && row.event == event) return {true, row.to, row.actions};
    }
    // A refusal hands back the state it was given and no actions. Accepted rows may have no
    // actions either, so only the accepted field tells the two apart.
    return {false, state, {}};
}

// The state is stored before the caller sees the actions, so events raised while carrying them out
// are looked up from the new state. A refused event leaves the state alone: files_opened, for
// example, is accepted only in starting and changes nothing in running.
task_life_step_t TaskLifeMachine::on(task_life_event_enum event) {
    const task_life_step_t step = transition(state_, event);
    if (step.accepted) state_ = step.state;
    return step;
}

// Covers both kinds of stop, the one from a run (stopping, stop_recorded) and the one from a check
// (the four check_stop states). None of these six has a move_on row, so the table refuses a queued
// step in them as well.
bool TaskLifeMachine::stop_under_way() const {
    switch (state_) {
        case LS::stopping:
        case LS::stop_recorded:
        case LS::check_stop_waits_look:
        case LS::check_stop_waits:
        case LS::check_stopping:
        case LS::check_stop_recorded: return true;
        // A start under way and a step waiting for files also refuse move_on but are no stops, so
        // they end up here. A new stop state has to be added above, or it would count as no stop.
        default: return false;
    }
}

// The two states differ only in whether the look is still out; check_look_done leads from the
// first to the second. The stop can begin closing files from either one.
bool TaskLifeMachine::check_stop_waits() const {
    return state_ == LS::check_stop_waits_look || state_ == LS::check_stop_waits;
}

// A stop asked for during the look does not call the look back, so the waiting state counts too.
// These are the two states that accept check_look_done.
bool TaskLifeMachine::check_look_out() const {
    return state_ == LS::check_looking || state_ == LS::check_stop_waits_look;
}

// The part of stop_under_way that belongs to a check; stopping and stop_recorded are left out
// because they end a run. With stop_done, check_stop_waits goes straight to stopped and skips the
// last two states.
bool TaskLifeMachine::check_stop_under_way() const {
    return check_stop_waits() || state_ == LS::check_stopping || state_ == LS::check_stop_recorded;
}

// Each state has its own case and there is no default, so a compiler with switch warnings turned
// on can point out a state added without a name.
std::wstring TaskLifeMachine::name(task_life_enum state) {
    switch (state) {
        case LS::stopped: return L"stopped";
        case LS::starting: return L"starting";
        case LS::running: return L"running";
        case LS::stopping: return L"stopping";
        case LS::stop_recorded: return L"stop recorded";
        case LS::check_looking: return L"check looking";
        case LS::checking: return L"checking";
        case LS::check_stop_waits_look: return L"check stop waits for look";
        case LS::check_stop_waits: return L"check stop waits";
        case LS::check_stopping: return L"check stopping";
        case LS::check_stop_recorded: return L"check stop recorded";
        case LS::moving: return L"moving";
        case LS::step_waits_for_files: return L"step waits for files";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an arbitrary
    // integer.
    return L"";
}

// Some texts are also state names, such as "stop recorded" and "check stop waits", so output that
// shows both needs to say which is which. As with the states, a missing case is left for the
// compiler to notice.
std::wstring TaskLifeMachine::event_name(task_life_event_enum event) {
    switch (event) {
        case LE::move_on: return L"move on";
        case LE::target_run: return L"target run";
        case LE::target_stop: return L"target stop";
        case LE::target_hash: return L"target hash";
        case LE::target_move: return L"target move";
        case LE::action_returned: return L"action returned";
        case LE::files_opening: return L"files opening";
        case LE::files_opened: return L"files opened";
        case LE::run_began: return L"run began";
        case LE::stop_files_out: return L"stop files out";
        case LE::stop_recorded: return L"stop recorded";
        case LE::stop_done: return L"stop done";
        case LE::check_look_out: return L"check look out";
        case LE::check_look_done: return L"check look done";
        case LE::check_began: return L"check began";
        case LE::check_stop_waits: return L"check stop waits";
        case LE::check_files_closing: return L"check files closing";
        case LE::check_stop_recorded: return L"check stop recorded";
        case LE::move_began: return L"move began";
        case LE::move_ended: return L"move ended";
        case LE::files_still_closing: return L"files still closing";
        case LE::files_closed: return L"files closed";
    }
    // An event value outside the enumeration gives empty text rather than an error.
    return L"";
}

}  // namespace Core_BitTorrent
