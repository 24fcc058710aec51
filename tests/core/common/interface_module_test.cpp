/*
 * Checks the life cycle that modules share, then the singleton holder and the test module built on
 * it. A table of steps drives a recording module through legal and illegal moves, with the state
 * number and the list of calls as evidence. The singleton pointer and the test list are static,
 * shared between objects, so those tests also check what a second object does to them and leave
 * both null at the end.
 */
#include "core/common/interface_module.h"
#include "core/common/interface_test.h"
#include "core/common/singleton.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Core_Common::InterfaceModule;

// Stands in for a real module: each hook only notes its name, so calls shows which hooks ran and
// in what order. Setting throw_in to a hook's name makes that hook fail.
class CountingModule : public InterfaceModule {
public:
    void initialize() override { record("initialize"); }
    void start() override { record("start"); }
    void prepare_stop() override { record("prepare_stop"); }
    void stop() override { record("stop"); }
    void uninitialize() override { record("uninitialize"); }

    std::vector<std::string> calls;
    std::string throw_in;

private:
    void record(const std::string& what) {
        // Noted before the throw, so a failing hook counts as called too.
        calls.push_back(what);
        if (what == throw_in) throw std::runtime_error(what);
    }
};

// Drives a fresh module into the given state through the legal path.
void drive_to(CountingModule& m, int state) {
    if (state >= 1) m.do_initialize();
    if (state >= 2) m.do_start();
    if (state >= 3) m.do_prepare_stop();
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(m.state(), state);
    // Forgets the calls made on the way, so the caller sees just those of the step it tests.
    m.calls.clear();
}

// One row of the transition table: the guarded step, the one state it is accepted in, and the
// state it leads to.
struct step_t {
    const char* name;
    void (InterfaceModule::*step)();
    int required;
    int next;
};

// States run 0, 1, 2, 3 and back to 1: stop returns to initialised, not to 0, so a stopped module
// can be started again or uninitialised.
const step_t steps[] = {
    {"initialize", &InterfaceModule::do_initialize, 0, 1},
    {"start", &InterfaceModule::do_start, 1, 2},
    {"prepare_stop", &InterfaceModule::do_prepare_stop, 2, 3},
    {"stop", &InterfaceModule::do_stop, 3, 1},
    {"uninitialize", &InterfaceModule::do_uninitialize, 1, 0},
};

// Five steps from four states give 20 cases, of which five are accepted. For example, start from
// state 1 records "start" and ends in 2, while from 0, 2 or 3 it records nothing and the state
// stays.
TEST(InterfaceModule, EveryStepFromEveryState) {
    for (const step_t& s : steps) {
        for (int state = 0; state <= 3; ++state) {
            SCOPED_TRACE(std::string(s.name) + " from state " + std::to_string(state));
            CountingModule m;
            drive_to(m, state);
            (m.*s.step)();
            if (state == s.required) {
                EXPECT_EQ(m.calls, std::vector<std::string>{s.name});
                EXPECT_EQ(m.state(), s.next);
            } else {
                EXPECT_TRUE(m.calls.empty());
                EXPECT_EQ(m.state(), state);
            }
        }
    }
}

TEST(InterfaceModule, StartsWithoutNameInStateZero) {
    CountingModule m;
    EXPECT_EQ(m.state(), 0);
    EXPECT_EQ(m.name(), "");
    m.set_name("Core_Wire::InterfaceWire");
    EXPECT_EQ(m.name(), "Core_Wire::InterfaceWire");
}

// The state may move only after the hook has returned. If it moved first, a failed start would
// leave the module in 2 and the retry would be ignored.
TEST(InterfaceModule, ThrowingOperationLeavesStateAndPropagates) {
    for (const step_t& s : steps) {
        SCOPED_TRACE(s.name);
        CountingModule m;
        drive_to(m, s.required);
        m.throw_in = s.name;
        EXPECT_THROW((m.*s.step)(), std::runtime_error);
        EXPECT_EQ(m.state(), s.required);
        // The step can be retried once the operation succeeds.
        m.throw_in.clear();
        (m.*s.step)();
        EXPECT_EQ(m.state(), s.next);
    }
}

TEST(InterfaceModule, FullCycleAndRestartAfterStop) {
    CountingModule m;
    m.do_initialize();
    m.do_start();
    m.do_prepare_stop();
    m.do_stop();
    // The first stop already led to state 1, and stop needs 3, so this one adds nothing to calls.
    m.do_stop();  // ignored
    EXPECT_EQ(m.state(), 1);
    m.do_start();  // allowed by the guards
    EXPECT_EQ(m.state(), 2);
    m.do_prepare_stop();
    m.do_stop();
    m.do_uninitialize();
    EXPECT_EQ(m.state(), 0);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"initialize", "start", "prepare_stop", "stop", "start",
                                                 "prepare_stop", "stop", "uninitialize"}));
}

// --- Singleton -------------------------------------------------------------

int g_destroyed = 0;

// Counts its destructions in g_destroyed, a global that each test reading it has to reset first.
class SingleModule : public CountingModule, public Core_Common::Singleton<SingleModule> {
public:
    ~SingleModule() override { ++g_destroyed; }
};

TEST(Singleton, DestroyedInstanceIsCleared) {
    g_destroyed = 0;
    auto* first = new SingleModule;
    Core_Common::Singleton<SingleModule>::set_instance(first);
    EXPECT_EQ(SingleModule::instance(), first);
    // Deleting the registered object must also clear the pointer, or instance() would dangle.
    delete first;
    EXPECT_EQ(SingleModule::instance(), nullptr);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(Singleton, DestroyingAnotherObjectKeepsTheInstance) {
    SingleModule registered;
    Core_Common::Singleton<SingleModule>::set_instance(&registered);
    {
        // Never registered, so its destructor has to compare itself with the instance before
        // clearing it.
        SingleModule other;
    }
    EXPECT_EQ(SingleModule::instance(), &registered);
    // Unregistered by hand, so the next test starts without an instance.
    Core_Common::Singleton<SingleModule>::set_instance(nullptr);
}

// --- The test module -------------------------------------------------------

struct CountedItem : Core_Common::test_item_t {
    // Holds a reference to the test's counter, so the counter must outlive every item put in the
    // list.
    explicit CountedItem(int& deleted) : deleted_(deleted) {}
    ~CountedItem() override { ++deleted_; }
    int& deleted_;
};

TEST(InterfaceTest, ListLivesFromInitializeToUninitialize) {
    using Core_Common::InterfaceTest;
    InterfaceTest module;
    EXPECT_EQ(InterfaceTest::test_list(), nullptr);
    module.do_initialize();
    Core_Common::test_list_t* list = InterfaceTest::test_list();
    ASSERT_NE(list, nullptr);
    EXPECT_TRUE(list->items.empty());
    EXPECT_EQ(list->counter, 0);
    EXPECT_EQ(list->clock.elapsed_milliseconds(), 0);

    int deleted = 0;
    list->items.push_back(std::make_unique<CountedItem>(deleted));
    list->items.push_back(std::make_unique<CountedItem>(deleted));
    module.do_start();
    module.do_prepare_stop();
    module.do_stop();
    // By the end of stop both items are destroyed, but the list itself stays until uninitialize.
    EXPECT_EQ(deleted, 2);
    EXPECT_TRUE(InterfaceTest::test_list()->items.empty());

    // Stop on an empty list leaves it empty.
    module.do_start();
    module.do_prepare_stop();
    module.do_stop();
    EXPECT_TRUE(InterfaceTest::test_list()->items.empty());

    // Added after the last stop, so only uninitialize can free it, together with the list: 2 + 1 =
    // 3.
    InterfaceTest::test_list()->items.push_back(std::make_unique<CountedItem>(deleted));
    module.do_uninitialize();
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(InterfaceTest::test_list(), nullptr);
}

TEST(InterfaceTest, InitializeReplacesAnEarlierList) {
    using Core_Common::InterfaceTest;
    InterfaceTest first;
    first.do_initialize();
    int deleted = 0;
    InterfaceTest::test_list()->items.push_back(std::make_unique<CountedItem>(deleted));
    InterfaceTest second;
    second.do_initialize();
    // The earlier list was destroyed with its item, not leaked, although first never
    // uninitialised.
    EXPECT_EQ(deleted, 1);
    EXPECT_TRUE(InterfaceTest::test_list()->items.empty());
    second.do_uninitialize();
    EXPECT_EQ(InterfaceTest::test_list(), nullptr);
}

}  // namespace
