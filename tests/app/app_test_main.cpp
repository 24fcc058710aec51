// The application tests run with the toolkit initialised but no display:
// a console application object, so timers and cross-thread events work.
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) return 2;
    return RUN_ALL_TESTS();
}
