// Entry of the program: the crash reporter, the toolkit's environment,
// toolkit assertions off and its log level at Info before the toolkit starts,
// then the toolkit's own entry.
#include "app/gui_quillmar_vuru_app.h"

#include "core/common/crash_reporter.h"
#include "platform/toolkit_environment.h"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(GUI_QuillmarVuruApp);

int main(int argc, char** argv) {
    // Worker threads and fatal signals report through it from the first moment.
    Core_Common::install_crash_reporter();
    platform::prepare_toolkit_environment();
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
