// The GUI tests run under Xvfb with the program's own application object
// initialised (but not started: each test runs the steps it needs).
#include "app/gui_quillmar_vuru_app.h"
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
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();  // test discovery needs no display
    // Start-ups read and exits write the settings: never the user's own.
    qv_test::TempDir config;
    qv_test::ScopedConfigHome home(config.path());
    // Window tests run side by side: each process keeps its download's name
    // lock in a runtime folder of its own.
    qv_test::TempDir runtime;
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    wxApp::SetInstance(new GUI_QuillmarVuruApp);
    if (!wxEntryStart(argc, argv)) return 2;
    const int result = RUN_ALL_TESTS();
    wxEntryCleanup();
    return result;
}
