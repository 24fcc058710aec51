// The application tests run with the toolkit initialised but no display:
// a console application object, so timers and cross-thread events work.
#include "tests/app/config_home.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <wx/init.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The maker's services are asked on this machine only (nothing listens
    // there, so they fail at once); programs the tests start inherit it.
    ::setenv("QUILLMAR_SERVICE_HOST", "127.0.0.1", 1);
    // No test reads or writes the user's own settings.
    qv_test::TempDir config;
    qv_test::ScopedConfigHome home(config.path());
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) return 2;
    return RUN_ALL_TESTS();
}
