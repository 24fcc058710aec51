#include "app/core_holder.h"

#include "app/core_module_manager.h"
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

}  // namespace
