#include "core/common/fatal_error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(FatalError, CrashThrowsRuntimeErrorWithTextCrash) {
    try {
        Core_Common::crash();
        FAIL() << "crash returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("crash", e.what());
    }
    EXPECT_THROW(Core_Common::crash(2, 4096), std::runtime_error);
}

TEST(FatalError, TextsKeepTheirFirst1024Characters) {
    const std::wstring long_text(2000, L'x');
    Core_Common::set_crash_info(long_text.c_str());
    Core_Common::set_debug_info(long_text);
    EXPECT_EQ(std::wstring(1024, L'x'), Core_Common::crash_info());
    EXPECT_EQ(std::wstring(1024, L'x'), Core_Common::debug_info());

    Core_Common::set_debug_info(L"empty timer func:t1");
    EXPECT_EQ(L"empty timer func:t1", Core_Common::debug_info());
    Core_Common::set_crash_info(nullptr);
    EXPECT_EQ(L"", Core_Common::crash_info());
}

}  // namespace
