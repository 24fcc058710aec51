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
using LS = task_life_enum;
using LE = task_life_event_enum;
using LA = task_life_action_enum;

const std::vector<LS> life_states = {
    LS::stopped,          LS::starting,         LS::running,
    LS::stopping,         LS::stop_recorded,    LS::check_looking,
    LS::checking,         LS::check_stop_waits_look,
    LS::check_stop_waits, LS::check_stopping,   LS::check_stop_recorded,
    LS::moving,           LS::step_waits_for_files,
};

const std::vector<LE> life_events = {
    LE::move_on,          LE::target_run,          LE::target_stop,
    LE::target_hash,      LE::target_move,         LE::action_returned,
    LE::files_opening,    LE::files_opened,        LE::run_began,
    LE::stop_files_out,   LE::stop_recorded,       LE::stop_done,
    LE::check_look_out,   LE::check_look_done,     LE::check_began,
    LE::check_stop_waits, LE::check_files_closing, LE::check_stop_recorded,
    LE::move_began,       LE::move_ended,          LE::files_still_closing,
    LE::files_closed,
};

// The lists above name every state and every event.
static_assert(static_cast<int>(LS::step_waits_for_files) == 12);
static_assert(static_cast<int>(LE::files_closed) == 21);

struct life_row_case_t {
    LS from;
    LE event;
    LS to;
    std::vector<LA> actions;
};

// Every transition the task's life accepts; any other pair is refused.
const std::vector<life_row_case_t> life_accepted_rows = {
    // The owner lets a step run, unless a start or a stop is under way.
    {LS::stopped, LE::move_on, LS::stopped, {}},
    {LS::running, LE::move_on, LS::running, {}},
    {LS::check_looking, LE::move_on, LS::check_looking, {}},
    {LS::checking, LE::move_on, LS::checking, {}},
    {LS::moving, LE::move_on, LS::moving, {}},
    // The target taken: its action, then the step settles; the own state
    // again is consumed silently; one that cannot follow is dropped and the
    // step finished.
    {LS::stopped, LE::target_run, LS::stopped, {LA::start, LA::settle}},
    {LS::stopped, LE::target_stop, LS::stopped, {}},
    {LS::stopped, LE::target_hash, LS::stopped, {LA::check, LA::settle}},
    {LS::stopped, LE::target_move, LS::stopped, {LA::move, LA::settle}},
    {LS::running, LE::target_run, LS::running, {}},
    {LS::running, LE::target_stop, LS::running, {LA::stop, LA::settle}},
    {LS::running, LE::target_hash, LS::running, {LA::finish_step}},
    {LS::running, LE::target_move, LS::running, {LA::finish_step}},
    {LS::check_looking, LE::target_run, LS::check_looking, {LA::finish_step}},
    {LS::check_looking, LE::target_stop, LS::check_looking, {LA::check_stop, LA::settle}},
    {LS::check_looking, LE::target_hash, LS::check_looking, {}},
    {LS::check_looking, LE::target_move, LS::check_looking, {LA::finish_step}},
    {LS::checking, LE::target_run, LS::checking, {LA::finish_step}},
    {LS::checking, LE::target_stop, LS::checking, {LA::check_stop, LA::settle}},
    {LS::checking, LE::target_hash, LS::checking, {}},
    {LS::checking, LE::target_move, LS::checking, {LA::finish_step}},
    {LS::moving, LE::target_run, LS::moving, {LA::finish_step}},
    {LS::moving, LE::target_stop, LS::moving, {LA::move_stop, LA::settle}},
    {LS::moving, LE::target_hash, LS::moving, {LA::finish_step}},
    {LS::moving, LE::target_move, LS::moving, {}},
    // The action returned: finished now when settled, else by the outcome.
    {LS::stopped, LE::action_returned, LS::stopped, {LA::finish_step}},
    {LS::running, LE::action_returned, LS::running, {LA::finish_step}},
    {LS::check_looking, LE::action_returned, LS::check_looking, {LA::finish_step}},
    {LS::checking, LE::action_returned, LS::checking, {LA::finish_step}},
    {LS::moving, LE::action_returned, LS::moving, {LA::finish_step}},
    {LS::starting, LE::action_returned, LS::starting, {}},
    {LS::stopping, LE::action_returned, LS::stopping, {}},
    {LS::stop_recorded, LE::action_returned, LS::stop_recorded, {}},
    {LS::check_stop_waits_look, LE::action_returned, LS::check_stop_waits_look, {}},
    {LS::check_stop_waits, LE::action_returned, LS::check_stop_waits, {}},
    {LS::check_stopping, LE::action_returned, LS::check_stopping, {}},
    {LS::check_stop_recorded, LE::action_returned, LS::check_stop_recorded, {}},
    // Start.
    {LS::stopped, LE::files_opening, LS::starting, {}},
    {LS::starting, LE::files_opened, LS::stopped, {}},
    {LS::stopped, LE::run_began, LS::running, {}},
    // Stop of a run.
    {LS::running, LE::stop_files_out, LS::stopping, {}},
    {LS::running, LE::stop_recorded, LS::stopped, {}},
    {LS::stopping, LE::stop_recorded, LS::stop_recorded, {}},
    {LS::stop_recorded, LE::stop_done, LS::stopped, {}},
    // Check.
    {LS::stopped, LE::check_look_out, LS::check_looking, {}},
    {LS::check_looking, LE::check_look_done, LS::checking, {}},
    {LS::stopped, LE::check_began, LS::checking, {}},
    {LS::checking, LE::check_began, LS::checking, {}},
    // Stop of a check.
    {LS::check_looking, LE::check_stop_waits, LS::check_stop_waits_look, {}},
    {LS::checking, LE::check_stop_waits, LS::check_stop_waits, {}},
    {LS::check_stop_waits_look, LE::check_look_done, LS::check_stop_waits, {}},
    {LS::checking, LE::check_files_closing, LS::check_stopping, {}},
    {LS::check_stop_waits, LE::check_files_closing, LS::check_stopping, {}},
    {LS::check_stop_waits_look, LE::check_files_closing, LS::check_stopping, {}},
    {LS::check_stopping, LE::check_stop_recorded, LS::check_stop_recorded, {}},
    {LS::check_stop_recorded, LE::stop_done, LS::stopped, {}},
    {LS::check_stop_waits, LE::stop_done, LS::stopped, {}},
    // Move.
    {LS::stopped, LE::move_began, LS::moving, {}},
    {LS::moving, LE::move_ended, LS::stopped, {}},
    // A step of a stopped task waits for its files to be closed, and is
    // taken once they are.
    {LS::stopped, LE::files_still_closing, LS::step_waits_for_files, {LA::wait_for_files}},
    {LS::step_waits_for_files, LE::files_closed, LS::stopped, {LA::move_on}},
};

std::string describe_life(LS state, LE event) {
    const std::wstring text = TaskLifeMachine::name(state) + L" + " + TaskLifeMachine::event_name(event);
    return std::string(text.begin(), text.end());
}

TEST(TaskLifeMachineTest, EveryPairTakesItsRowOrIsRefused) {
    int refused = 0;
    for (const LS state : life_states) {
        for (const LE event : life_events) {
            SCOPED_TRACE(describe_life(state, event));
            const life_row_case_t* row = nullptr;
            for (const life_row_case_t& r : life_accepted_rows) {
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
            EXPECT_EQ(row->actions, std::vector<LA>(step.actions.begin(), step.actions.end()));
        }
    }
    EXPECT_EQ(life_states.size() * life_events.size() - life_accepted_rows.size(), static_cast<std::size_t>(refused));
}

// Names tell states and events apart in the log.
TEST(TaskLifeMachineTest, EveryStateAndEventHasItsOwnName) {
    std::vector<std::wstring> names;
    for (const LS state : life_states) names.push_back(TaskLifeMachine::name(state));
    for (const LE event : life_events) names.push_back(L"event " + TaskLifeMachine::event_name(event));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_FALSE(names[i].empty());
        for (std::size_t j = i + 1; j < names.size(); ++j) EXPECT_NE(names[i], names[j]);
    }
}

// What the task tells its owner and itself, state by state.
TEST(TaskLifeMachineTest, QueriesFollowTheState) {
    const struct {
        LS state;
        bool stop_under_way;
        bool starting;
        bool check_stop_waits;
        bool check_look_out;
        bool check_stop_under_way;
    } rows[] = {
        {LS::stopped, false, false, false, false, false},
        {LS::starting, false, true, false, false, false},
        {LS::running, false, false, false, false, false},
        {LS::stopping, true, false, false, false, false},
        {LS::stop_recorded, true, false, false, false, false},
        {LS::check_looking, false, false, false, true, false},
        {LS::checking, false, false, false, false, false},
        {LS::check_stop_waits_look, true, false, true, true, true},
        {LS::check_stop_waits, true, false, true, false, true},
        {LS::check_stopping, true, false, false, false, true},
        {LS::check_stop_recorded, true, false, false, false, true},
        {LS::moving, false, false, false, false, false},
        {LS::step_waits_for_files, false, false, false, false, false},
    };
    ASSERT_EQ(life_states.size(), std::size(rows));
    // Each state reached from stopped by the events a task goes through.
    const auto reach = [](LS target) {
        const std::vector<std::vector<LE>> paths = {
            {},
            {LE::files_opening},
            {LE::run_began},
            {LE::run_began, LE::stop_files_out},
            {LE::run_began, LE::stop_files_out, LE::stop_recorded},
            {LE::check_look_out},
            {LE::check_began},
            {LE::check_look_out, LE::check_stop_waits},
            {LE::check_began, LE::check_stop_waits},
            {LE::check_began, LE::check_files_closing},
            {LE::check_began, LE::check_files_closing, LE::check_stop_recorded},
            {LE::move_began},
            {LE::files_still_closing},
        };
        for (const auto& path : paths) {
            TaskLifeMachine machine;
            for (const LE event : path) EXPECT_TRUE(machine.on(event).accepted);
            if (machine.state() == target) return machine;
        }
        ADD_FAILURE() << "no path to " << describe_life(target, LE::move_on);
        return TaskLifeMachine();
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(describe_life(r.state, LE::move_on));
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
    EXPECT_TRUE(machine.on(LE::check_look_out).accepted);
    EXPECT_TRUE(machine.on(LE::check_stop_waits).accepted);
    for (const LE early : {LE::move_on, LE::target_run, LE::stop_done, LE::check_stop_recorded, LE::run_began}) {
        EXPECT_FALSE(machine.on(early).accepted);
        EXPECT_EQ(LS::check_stop_waits_look, machine.state());
    }
    for (const LE event : {LE::check_look_done, LE::check_files_closing, LE::check_stop_recorded, LE::stop_done}) {
        EXPECT_TRUE(machine.on(event).accepted);
    }
    EXPECT_EQ(LS::stopped, machine.state());
    EXPECT_FALSE(machine.stop_under_way());
}

}  // namespace
