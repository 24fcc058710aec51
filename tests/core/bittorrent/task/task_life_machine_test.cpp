// The task's life from its table alone, no disk and no threads: every
// (state, event) pair either takes the transition listed here, with its
// actions in order, or is refused and changes nothing; and the queries the
// task answers its owner with, state by state, along the paths a task takes.
#include "core/bittorrent/task/task_life_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Core_BitTorrent::task_life_action_enum;
using Core_BitTorrent::task_life_enum;
using Core_BitTorrent::task_life_event_enum;
using Core_BitTorrent::TaskLifeMachine;
using S = task_life_enum;
using E = task_life_event_enum;
using A = task_life_action_enum;

const std::vector<S> all_states = {
    S::stopped,          S::starting, S::running,  S::stopping,
    S::stop_recorded,    S::check_looking,         S::checking,
    S::check_stop_waits_look,         S::check_stop_waits,
    S::check_stopping,   S::check_stop_recorded,   S::moving,
    S::step_waits_for_files,
};

const std::vector<E> all_events = {
    E::move_on,           E::target_run,       E::target_stop,         E::target_hash,   E::target_move,
    E::action_returned,   E::files_opening,    E::files_opened,        E::run_began,     E::stop_files_out,
    E::stop_recorded,     E::stop_done,        E::check_look_out,      E::check_look_done, E::check_began,
    E::check_stop_waits,  E::check_files_closing, E::check_stop_recorded, E::move_began, E::move_ended,
    E::files_still_closing, E::files_closed,
};

struct row_t {
    S from;
    E event;
    S to;
    std::vector<A> actions;
};

// Every transition the task's life accepts; any other pair is refused.
const std::vector<row_t> accepted = {
    // The owner lets a step run, unless a start or a stop is under way.
    {S::stopped, E::move_on, S::stopped, {}},
    {S::running, E::move_on, S::running, {}},
    {S::check_looking, E::move_on, S::check_looking, {}},
    {S::checking, E::move_on, S::checking, {}},
    {S::moving, E::move_on, S::moving, {}},
    // The target taken: its action, then the step settles; the own state
    // again is consumed silently; one that cannot follow is dropped and the
    // step finished.
    {S::stopped, E::target_run, S::stopped, {A::start, A::settle}},
    {S::stopped, E::target_stop, S::stopped, {}},
    {S::stopped, E::target_hash, S::stopped, {A::check, A::settle}},
    {S::stopped, E::target_move, S::stopped, {A::move, A::settle}},
    {S::running, E::target_run, S::running, {}},
    {S::running, E::target_stop, S::running, {A::stop, A::settle}},
    {S::running, E::target_hash, S::running, {A::finish_step}},
    {S::running, E::target_move, S::running, {A::finish_step}},
    {S::check_looking, E::target_run, S::check_looking, {A::finish_step}},
    {S::check_looking, E::target_stop, S::check_looking, {A::check_stop, A::settle}},
    {S::check_looking, E::target_hash, S::check_looking, {}},
    {S::check_looking, E::target_move, S::check_looking, {A::finish_step}},
    {S::checking, E::target_run, S::checking, {A::finish_step}},
    {S::checking, E::target_stop, S::checking, {A::check_stop, A::settle}},
    {S::checking, E::target_hash, S::checking, {}},
    {S::checking, E::target_move, S::checking, {A::finish_step}},
    {S::moving, E::target_run, S::moving, {A::finish_step}},
    {S::moving, E::target_stop, S::moving, {A::move_stop, A::settle}},
    {S::moving, E::target_hash, S::moving, {A::finish_step}},
    {S::moving, E::target_move, S::moving, {}},
    // The action returned: finished now when settled, else by the outcome.
    {S::stopped, E::action_returned, S::stopped, {A::finish_step}},
    {S::running, E::action_returned, S::running, {A::finish_step}},
    {S::check_looking, E::action_returned, S::check_looking, {A::finish_step}},
    {S::checking, E::action_returned, S::checking, {A::finish_step}},
    {S::moving, E::action_returned, S::moving, {A::finish_step}},
    {S::starting, E::action_returned, S::starting, {}},
    {S::stopping, E::action_returned, S::stopping, {}},
    {S::stop_recorded, E::action_returned, S::stop_recorded, {}},
    {S::check_stop_waits_look, E::action_returned, S::check_stop_waits_look, {}},
    {S::check_stop_waits, E::action_returned, S::check_stop_waits, {}},
    {S::check_stopping, E::action_returned, S::check_stopping, {}},
    {S::check_stop_recorded, E::action_returned, S::check_stop_recorded, {}},
    // Start.
    {S::stopped, E::files_opening, S::starting, {}},
    {S::starting, E::files_opened, S::stopped, {}},
    {S::stopped, E::run_began, S::running, {}},
    // Stop of a run.
    {S::running, E::stop_files_out, S::stopping, {}},
    {S::running, E::stop_recorded, S::stopped, {}},
    {S::stopping, E::stop_recorded, S::stop_recorded, {}},
    {S::stop_recorded, E::stop_done, S::stopped, {}},
    // Check.
    {S::stopped, E::check_look_out, S::check_looking, {}},
    {S::check_looking, E::check_look_done, S::checking, {}},
    {S::stopped, E::check_began, S::checking, {}},
    {S::checking, E::check_began, S::checking, {}},
    // Stop of a check.
    {S::check_looking, E::check_stop_waits, S::check_stop_waits_look, {}},
    {S::checking, E::check_stop_waits, S::check_stop_waits, {}},
    {S::check_stop_waits_look, E::check_look_done, S::check_stop_waits, {}},
    {S::checking, E::check_files_closing, S::check_stopping, {}},
    {S::check_stop_waits, E::check_files_closing, S::check_stopping, {}},
    {S::check_stop_waits_look, E::check_files_closing, S::check_stopping, {}},
    {S::check_stopping, E::check_stop_recorded, S::check_stop_recorded, {}},
    {S::check_stop_recorded, E::stop_done, S::stopped, {}},
    {S::check_stop_waits, E::stop_done, S::stopped, {}},
    // Move.
    {S::stopped, E::move_began, S::moving, {}},
    {S::moving, E::move_ended, S::stopped, {}},
    // A step of a stopped task waits for its files to be closed, and is
    // taken once they are.
    {S::stopped, E::files_still_closing, S::step_waits_for_files, {A::wait_for_files}},
    {S::step_waits_for_files, E::files_closed, S::stopped, {A::move_on}},
};

std::string describe(S state, E event) {
    const std::wstring text = TaskLifeMachine::name(state) + L" + " + TaskLifeMachine::event_name(event);
    return std::string(text.begin(), text.end());
}

TEST(TaskLifeMachineTest, EveryPairTakesItsRowOrIsRefused) {
    int refused = 0;
    for (const S state : all_states) {
        for (const E event : all_events) {
            SCOPED_TRACE(describe(state, event));
            const row_t* row = nullptr;
            for (const row_t& r : accepted) {
                if (r.from == state && r.event == event) row = &r;
            }
            const auto step = TaskLifeMachine::transition(state, event);
            if (!row) {
                ++refused;
                EXPECT_FALSE(step.accepted);
                EXPECT_EQ(state, step.state);
                EXPECT_TRUE(step.actions.empty());
                continue;
            }
            EXPECT_TRUE(step.accepted);
            EXPECT_EQ(row->to, step.state);
            EXPECT_EQ(row->actions, std::vector<A>(step.actions.begin(), step.actions.end()));
        }
    }
    EXPECT_EQ(all_states.size() * all_events.size() - accepted.size(), static_cast<std::size_t>(refused));
}

// Names tell states and events apart in the log.
TEST(TaskLifeMachineTest, EveryStateAndEventHasItsOwnName) {
    std::vector<std::wstring> names;
    for (const S state : all_states) names.push_back(TaskLifeMachine::name(state));
    for (const E event : all_events) names.push_back(L"event " + TaskLifeMachine::event_name(event));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_FALSE(names[i].empty());
        for (std::size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
    }
}

// What the task tells its owner and itself, state by state.
TEST(TaskLifeMachineTest, QueriesFollowTheState) {
    const struct {
        S state;
        bool stop_under_way;
        bool starting;
        bool check_stop_waits;
        bool check_look_out;
        bool check_stop_under_way;
    } rows[] = {
        {S::stopped, false, false, false, false, false},
        {S::starting, false, true, false, false, false},
        {S::running, false, false, false, false, false},
        {S::stopping, true, false, false, false, false},
        {S::stop_recorded, true, false, false, false, false},
        {S::check_looking, false, false, false, true, false},
        {S::checking, false, false, false, false, false},
        {S::check_stop_waits_look, true, false, true, true, true},
        {S::check_stop_waits, true, false, true, false, true},
        {S::check_stopping, true, false, false, false, true},
        {S::check_stop_recorded, true, false, false, false, true},
        {S::moving, false, false, false, false, false},
        {S::step_waits_for_files, false, false, false, false, false},
    };
    ASSERT_EQ(all_states.size(), std::size(rows));
    // Each state reached from stopped by the events a task goes through.
    const auto reach = [](S target) {
        const std::vector<std::vector<E>> paths = {
            {},
            {E::files_opening},
            {E::run_began},
            {E::run_began, E::stop_files_out},
            {E::run_began, E::stop_files_out, E::stop_recorded},
            {E::check_look_out},
            {E::check_began},
            {E::check_look_out, E::check_stop_waits},
            {E::check_began, E::check_stop_waits},
            {E::check_began, E::check_files_closing},
            {E::check_began, E::check_files_closing, E::check_stop_recorded},
            {E::move_began},
            {E::files_still_closing},
        };
        for (const auto& path : paths) {
            TaskLifeMachine machine;
            for (const E event : path) EXPECT_TRUE(machine.on(event).accepted);
            if (machine.state() == target) return machine;
        }
        ADD_FAILURE() << "no path to " << describe(target, E::move_on);
        return TaskLifeMachine();
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(describe(r.state, E::move_on));
        const TaskLifeMachine machine = reach(r.state);
        EXPECT_EQ(r.state, machine.state());
        EXPECT_EQ(r.stop_under_way, machine.stop_under_way());
        EXPECT_EQ(r.starting, machine.starting());
        EXPECT_EQ(r.check_stop_waits, machine.check_stop_waits());
        EXPECT_EQ(r.check_look_out, machine.check_look_out());
        EXPECT_EQ(r.check_stop_under_way, machine.check_stop_under_way());
    }
}

// A refused event leaves the machine where it was: the stop of a check that
// waits for its look comes back to stopped only through the look, the
// check's thread and its files.
TEST(TaskLifeMachineTest, RefusedEventsLeaveTheStateAlone) {
    TaskLifeMachine machine;
    EXPECT_TRUE(machine.on(E::check_look_out).accepted);
    EXPECT_TRUE(machine.on(E::check_stop_waits).accepted);
    for (const E early : {E::move_on, E::target_run, E::stop_done, E::check_stop_recorded, E::run_began}) {
        EXPECT_FALSE(machine.on(early).accepted);
        EXPECT_EQ(S::check_stop_waits_look, machine.state());
    }
    for (const E event : {E::check_look_done, E::check_files_closing, E::check_stop_recorded, E::stop_done}) {
        EXPECT_TRUE(machine.on(event).accepted);
    }
    EXPECT_EQ(S::stopped, machine.state());
    EXPECT_FALSE(machine.stop_under_way());
}

}  // namespace
