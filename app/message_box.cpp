#include "app/message_box.h"

#include "app/language_table.h"

#include <wx/msgdlg.h>

namespace {

// A button's word with its access key, as the toolkit's own labels have one
// (Alt+Y answers Yes): on the word's first letter when it starts with a
// Latin one, else the Latin key in brackets after it ("是(&Y)").
wxString with_access_key(const wchar_t* key, wchar_t letter) {
    const wxString word = language_text(key);
    if (!word.empty() && word[0] < 0x80 && wxIsalpha(word[0])) return "&" + word;
    return word + "(&" + wxString(letter) + ")";
}

}  // namespace

int show_message_box(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    wxMessageDialog dialog(parent, message, caption, style);
    const wxString ok = with_access_key(L"OK", L'O');
    const wxString cancel = with_access_key(L"Cancel", L'C');
    if (style & wxYES_NO) {
        const wxString yes = with_access_key(L"Yes", L'Y');
        const wxString no = with_access_key(L"No", L'N');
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
