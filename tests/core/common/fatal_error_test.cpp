/*
 * Checks that a crash surfaces as std::runtime_error and that the two diagnostic texts are stored
 * cut to 1024 characters. The texts belong to the whole process, so the tests set their own values
 * before reading them, and the permanent freeze is tried in a child process.
 */
#include "core/common/fatal_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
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
    // 2000 characters are well past the limit, so a missing cut would show up as a longer string.
    const std::wstring long_text(2000, L'x');
    Core_Common::set_crash_info(long_text.c_str());
    Core_Common::set_debug_info(long_text);
    EXPECT_EQ(std::wstring(1024, L'x'), Core_Common::crash_info());
    EXPECT_EQ(std::wstring(1024, L'x'), Core_Common::debug_info());

    Core_Common::set_debug_info(L"empty timer func:t1");
    EXPECT_EQ(L"empty timer func:t1", Core_Common::debug_info());
    // A null pointer must clear the text, or the 1024 characters stored above would still be
    // there.
    Core_Common::set_crash_info(nullptr);
    EXPECT_EQ(L"", Core_Common::crash_info());
}

TEST(FatalErrorDeathTest, FrozenTextsNoLongerChange) {
    // In a child: freezing is for good within a process.
    EXPECT_EXIT(
        {
            Core_Common::set_crash_info(L"before crash");
            Core_Common::set_debug_info(L"before debug");
            Core_Common::freeze_crash_texts();
            Core_Common::set_crash_info(L"after");
            Core_Common::set_debug_info(L"after");
            const bool kept = Core_Common::crash_info() == L"before crash" &&
                              std::wcscmp(Core_Common::debug_info_raw(), L"before debug") == 0;
            std::_Exit(kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
