#include "core/bittorrent/task/task_life_machine.h"

#include <array>

namespace Core_BitTorrent {

namespace {

using S = task_life_enum;
using E = task_life_event_enum;
using A = task_life_action_enum;

// The actions of the table's rows.
constexpr std::array<A, 0> no_actions{};
constexpr std::array<A, 1> finish_actions{A::finish_step};
constexpr std::array<A, 2> start_actions{A::start, A::settle};
constexpr std::array<A, 2> stop_actions{A::stop, A::settle};
constexpr std::array<A, 2> check_actions{A::check, A::settle};
constexpr std::array<A, 2> check_stop_actions{A::check_stop, A::settle};
constexpr std::array<A, 2> move_actions{A::move, A::settle};
constexpr std::array<A, 2> move_stop_actions{A::move_stop, A::settle};
constexpr std::array<A, 1> wait_for_files_actions{A::wait_for_files};
constexpr std::array<A, 1> move_on_actions{A::move_on};

struct life_row_t {
    S from;
    E event;
    S to;
    std::span<const A> actions;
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
    life_row_t{S::stopped, E::move_on, S::stopped, no_actions},
    life_row_t{S::running, E::move_on, S::running, no_actions},
    life_row_t{S::check_looking, E::move_on, S::check_looking, no_actions},
    life_row_t{S::checking, E::move_on, S::checking, no_actions},
    life_row_t{S::moving, E::move_on, S::moving, no_actions},

    life_row_t{S::stopped, E::target_run, S::stopped, start_actions},
    life_row_t{S::stopped, E::target_stop, S::stopped, no_actions},
    life_row_t{S::stopped, E::target_hash, S::stopped, check_actions},
    life_row_t{S::stopped, E::target_move, S::stopped, move_actions},

    life_row_t{S::running, E::target_run, S::running, no_actions},
    life_row_t{S::running, E::target_stop, S::running, stop_actions},
    life_row_t{S::running, E::target_hash, S::running, finish_actions},
    life_row_t{S::running, E::target_move, S::running, finish_actions},

    life_row_t{S::check_looking, E::target_run, S::check_looking, finish_actions},
    life_row_t{S::check_looking, E::target_stop, S::check_looking, check_stop_actions},
    life_row_t{S::check_looking, E::target_hash, S::check_looking, no_actions},
    life_row_t{S::check_looking, E::target_move, S::check_looking, finish_actions},

    life_row_t{S::checking, E::target_run, S::checking, finish_actions},
    life_row_t{S::checking, E::target_stop, S::checking, check_stop_actions},
    life_row_t{S::checking, E::target_hash, S::checking, no_actions},
    life_row_t{S::checking, E::target_move, S::checking, finish_actions},

    life_row_t{S::moving, E::target_run, S::moving, finish_actions},
    life_row_t{S::moving, E::target_stop, S::moving, move_stop_actions},
    life_row_t{S::moving, E::target_hash, S::moving, finish_actions},
    life_row_t{S::moving, E::target_move, S::moving, no_actions},

    // The step's action returned: settled states finish the step now.
    life_row_t{S::stopped, E::action_returned, S::stopped, finish_actions},
    life_row_t{S::running, E::action_returned, S::running, finish_actions},
    life_row_t{S::check_looking, E::action_returned, S::check_looking, finish_actions},
    life_row_t{S::checking, E::action_returned, S::checking, finish_actions},
    life_row_t{S::moving, E::action_returned, S::moving, finish_actions},
    life_row_t{S::starting, E::action_returned, S::starting, no_actions},
    life_row_t{S::stopping, E::action_returned, S::stopping, no_actions},
    life_row_t{S::stop_recorded, E::action_returned, S::stop_recorded, no_actions},
    life_row_t{S::check_stop_waits_look, E::action_returned, S::check_stop_waits_look, no_actions},
    life_row_t{S::check_stop_waits, E::action_returned, S::check_stop_waits, no_actions},
    life_row_t{S::check_stopping, E::action_returned, S::check_stopping, no_actions},
    life_row_t{S::check_stop_recorded, E::action_returned, S::check_stop_recorded, no_actions},

    // Start.
    life_row_t{S::stopped, E::files_opening, S::starting, no_actions},
    life_row_t{S::starting, E::files_opened, S::stopped, no_actions},
    life_row_t{S::stopped, E::run_began, S::running, no_actions},

    // Stop of a run: at once (a torrent still fetched has no files), or
    // once the storage thread has done the files.
    life_row_t{S::running, E::stop_files_out, S::stopping, no_actions},
    life_row_t{S::running, E::stop_recorded, S::stopped, no_actions},
    life_row_t{S::stopping, E::stop_recorded, S::stop_recorded, no_actions},
    life_row_t{S::stop_recorded, E::stop_done, S::stopped, no_actions},

    // Check.
    life_row_t{S::stopped, E::check_look_out, S::check_looking, no_actions},
    life_row_t{S::check_looking, E::check_look_done, S::checking, no_actions},
    life_row_t{S::stopped, E::check_began, S::checking, no_actions},
    life_row_t{S::checking, E::check_began, S::checking, no_actions},

    // Stop of a check: waits for the check's look and thread, then closes
    // the files; a task going away hands the rest of it to the check's
    // thread (stop_done while it waits).
    life_row_t{S::check_looking, E::check_stop_waits, S::check_stop_waits_look, no_actions},
    life_row_t{S::checking, E::check_stop_waits, S::check_stop_waits, no_actions},
    life_row_t{S::check_stop_waits_look, E::check_look_done, S::check_stop_waits, no_actions},
    life_row_t{S::checking, E::check_files_closing, S::check_stopping, no_actions},
    life_row_t{S::check_stop_waits, E::check_files_closing, S::check_stopping, no_actions},
    life_row_t{S::check_stop_waits_look, E::check_files_closing, S::check_stopping, no_actions},
    life_row_t{S::check_stopping, E::check_stop_recorded, S::check_stop_recorded, no_actions},
    life_row_t{S::check_stop_recorded, E::stop_done, S::stopped, no_actions},
    life_row_t{S::check_stop_waits, E::stop_done, S::stopped, no_actions},

    // Move of the finished files.
    life_row_t{S::stopped, E::move_began, S::moving, no_actions},
    life_row_t{S::moving, E::move_ended, S::stopped, no_actions},

    // A step of a stopped task waits for its files to be closed.
    life_row_t{S::stopped, E::files_still_closing, S::step_waits_for_files, wait_for_files_actions},
    life_row_t{S::step_waits_for_files, E::files_closed, S::stopped, move_on_actions},
};

}  // namespace

task_life_step_t TaskLifeMachine::transition(task_life_enum state, task_life_event_enum event) {
    for (const life_row_t& row : life_table) {
        if (row.from == state && row.event == event) return {true, row.to, row.actions};
    }
    return {false, state, {}};
}

task_life_step_t TaskLifeMachine::on(task_life_event_enum event) {
    const task_life_step_t step = transition(state_, event);
    if (step.accepted) state_ = step.state;
    return step;
}

bool TaskLifeMachine::stop_under_way() const {
    switch (state_) {
        case S::stopping:
        case S::stop_recorded:
        case S::check_stop_waits_look:
        case S::check_stop_waits:
        case S::check_stopping:
        case S::check_stop_recorded: return true;
        default: return false;
    }
}

bool TaskLifeMachine::check_stop_waits() const {
    return state_ == S::check_stop_waits_look || state_ == S::check_stop_waits;
}

bool TaskLifeMachine::check_look_out() const {
    return state_ == S::check_looking || state_ == S::check_stop_waits_look;
}

bool TaskLifeMachine::check_stop_under_way() const {
    return check_stop_waits() || state_ == S::check_stopping || state_ == S::check_stop_recorded;
}

std::wstring TaskLifeMachine::name(task_life_enum state) {
    switch (state) {
        case S::stopped: return L"stopped";
        case S::starting: return L"starting";
        case S::running: return L"running";
        case S::stopping: return L"stopping";
        case S::stop_recorded: return L"stop recorded";
        case S::check_looking: return L"check looking";
        case S::checking: return L"checking";
        case S::check_stop_waits_look: return L"check stop waits for look";
        case S::check_stop_waits: return L"check stop waits";
        case S::check_stopping: return L"check stopping";
        case S::check_stop_recorded: return L"check stop recorded";
        case S::moving: return L"moving";
        case S::step_waits_for_files: return L"step waits for files";
    }
    return L"";
}

std::wstring TaskLifeMachine::event_name(task_life_event_enum event) {
    switch (event) {
        case E::move_on: return L"move on";
        case E::target_run: return L"target run";
        case E::target_stop: return L"target stop";
        case E::target_hash: return L"target hash";
        case E::target_move: return L"target move";
        case E::action_returned: return L"action returned";
        case E::files_opening: return L"files opening";
        case E::files_opened: return L"files opened";
        case E::run_began: return L"run began";
        case E::stop_files_out: return L"stop files out";
        case E::stop_recorded: return L"stop recorded";
        case E::stop_done: return L"stop done";
        case E::check_look_out: return L"check look out";
        case E::check_look_done: return L"check look done";
        case E::check_began: return L"check began";
        case E::check_stop_waits: return L"check stop waits";
        case E::check_files_closing: return L"check files closing";
        case E::check_stop_recorded: return L"check stop recorded";
        case E::move_began: return L"move began";
        case E::move_ended: return L"move ended";
        case E::files_still_closing: return L"files still closing";
        case E::files_closed: return L"files closed";
    }
    return L"";
}

}  // namespace Core_BitTorrent
