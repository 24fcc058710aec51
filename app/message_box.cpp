#include "app/message_box.h"

#include "app/language_table.h"

#include <wx/msgdlg.h>

int show_message_box(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    wxMessageDialog dialog(parent, message, caption, style);
    const wxString ok = language_text(L"OK");
    const wxString cancel = language_text(L"Cancel");
    if (style & wxYES_NO) {
        const wxString yes = language_text(L"Yes");
        const wxString no = language_text(L"No");
        if (style & wxCANCEL)
            dialog.SetYesNoCancelLabels(yes, no, cancel);
        else
            dialog.SetYesNoLabels(yes, no);
    } else if (style & wxCANCEL) {
        dialog.SetOKCancelLabels(ok, cancel);
    } else {
        dialog.SetOKLabel(ok);
    }
    switch (dialog.ShowModal()) {
    case wxID_OK: return wxOK;
    case wxID_YES: return wxYES;
    case wxID_NO: return wxNO;
    default: return wxCANCEL;
    }
}
