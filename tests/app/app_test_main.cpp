// The application tests run with the toolkit initialised but no display:
// a console application object, so timers and cross-thread events work.
#include "tests/app/config_home.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // No test reads or writes the user's own settings.
    qv_test::TempDir config;
    qv_test::ScopedConfigHome home(config.path());
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) return 2;
    return RUN_ALL_TESTS();
}
