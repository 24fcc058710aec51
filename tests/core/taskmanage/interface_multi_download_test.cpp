#include "core/taskmanage/interface_multi_download.h"

#include <gtest/gtest.h>

namespace {

using Core_MultiDownload::InterfaceMultiDownload;
using Core_MultiDownload::multi_download_settings_t;

TEST(InterfaceMultiDownload, SettingsRecordLivesFromInitializeToUninitialize) {
    InterfaceMultiDownload module;
    EXPECT_EQ(module.settings(), nullptr);
    module.do_initialize();
    const multi_download_settings_t* first = module.settings();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->flag1 && first->flag2 && first->flag3 && first->flag4);
    EXPECT_EQ(first->value1, 5);
    EXPECT_EQ(first->value2, 10);
    EXPECT_EQ(first->value3, 0);
    EXPECT_TRUE(first->text.empty());

    // Start and stop keep the record; uninitialise deletes it.
    module.do_start();
    module.do_prepare_stop();
    module.do_stop();
    EXPECT_EQ(module.settings(), first);
    module.do_uninitialize();
    EXPECT_EQ(module.settings(), nullptr);

    // Initialising again, even without an uninitialise between, gives a
    // fresh record with the defaults.
    module.initialize();
    module.initialize();
    ASSERT_NE(module.settings(), nullptr);
    EXPECT_EQ(module.settings()->value2, 10);
    module.uninitialize();
    EXPECT_EQ(module.settings(), nullptr);
}

}  // namespace
