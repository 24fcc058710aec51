// Entry of the program: toolkit assertions off and its log level at Info
// before the toolkit starts, then the toolkit's own entry.
#include "app/gui_quillmar_vuru_app.h"

#include <wx/log.h>

wxIMPLEMENT_APP_NO_MAIN(GUI_QuillmarVuruApp);

int main(int argc, char** argv) {
    wxDisableAsserts();
    wxLog::SetLogLevel(wxLOG_Info);
    return wxEntry(argc, argv);
}
