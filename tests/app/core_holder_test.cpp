#include "app/core_holder.h"

#include "app/core_module_manager.h"
#include "app/ctrl_main_frame_handler.h"
#include "core/common/interface_timer.h"

#include <gtest/gtest.h>

namespace {

TEST(CoreHolderTest, ANewHolderReplacesTheOldOneAndItsCore) {
    CoreHolder* first = CoreHolder::create();
    first->create_manager(false);
    CoreModuleManager* first_manager = first->manager();
    ASSERT_NE(first_manager, nullptr);
    first->create_manager(false);  // one host per holder
    EXPECT_EQ(first->manager(), first_manager);

    CoreHolder* second = CoreHolder::create();
    EXPECT_EQ(CoreHolder::instance(), second);
    EXPECT_EQ(second->manager(), nullptr);
    EXPECT_EQ(Core_Common::InterfaceTimer::instance(), nullptr);  // the old core is gone

    second->create_manager(false);
    ASSERT_NE(Core_Common::InterfaceTimer::instance(), nullptr);
    second->delete_manager();
    EXPECT_EQ(Core_Common::InterfaceTimer::instance(), nullptr);
    CoreHolder::destroy();
    EXPECT_EQ(CoreHolder::instance(), nullptr);
}

// The main window's handler hears every pump of the held core, until the
// watcher clears itself; with no core there is nothing to watch.
TEST(CoreHolderTest, TheWindowsHandlerWatchesThePumpsOfTheHeldCore) {
    CtrlMainFrameHandler handler{payload_info_t{}};
    EXPECT_FALSE(handler.watch_core_activity([] {}));

    CoreHolder* holder = CoreHolder::create();
    holder->create_manager(false);
    holder->manager()->stop_timer();
    int pumps = 0;
    ASSERT_TRUE(handler.watch_core_activity([&] {
        if (++pumps == 2) handler.watch_core_activity({});
    }));
    for (int i = 0; i < 4; ++i) holder->manager()->core_tick();
    EXPECT_EQ(pumps, 2);
    CoreHolder::destroy();
}

}  // namespace
