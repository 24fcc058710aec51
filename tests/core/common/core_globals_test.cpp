#include "core/common/core_globals.h"

#include <gtest/gtest.h>

namespace {

// The values nothing in the program writes must read as "none" (a port of
// 0 keeps the remote panel closed, empty logins refuse every page).
TEST(CoreGlobals, RemotePanelSettingsStartClosed) {
    const Core_Common::core_globals_t fresh;
    EXPECT_EQ(0, fresh.client_version_major);
    EXPECT_EQ(0, fresh.client_version_minor);
    EXPECT_FALSE(fresh.remote_panel_enabled);
    EXPECT_EQ(0, fresh.remote_access_port);
    EXPECT_TRUE(fresh.panel_user.empty());
    EXPECT_TRUE(fresh.panel_password.empty());
    EXPECT_FALSE(fresh.http_request_bodies_allowed.load());
    EXPECT_EQ(nullptr, fresh.remote_access_callback);
}

}  // namespace
