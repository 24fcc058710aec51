// The GUI library's display-free tests: the toolkit initialised as a console
// application, no window created.
#include <gtest/gtest.h>
#include <wx/init.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    wxInitializer toolkit(argc, argv);
    if (!toolkit.IsOk()) return 2;
    return RUN_ALL_TESTS();
}
