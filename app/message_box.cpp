/*
 * Runs a modal dialog whose button labels come from the language table, then maps the id that
 * closed it back to the style constants callers compare with.
 */
#include "app/message_box.h"

#include "app/language_table.h"

#include <wx/msgdlg.h>

wxString button_word(const wchar_t* key, wchar_t letter) {
    const wxString word = language_text(key);
    // The 0x80 limit sends accented and Chinese first letters, which wxIsalpha can accept, to the
    // bracketed form; so does an empty word.
    if (!word.empty() && word[0] < 0x80 && wxIsalpha(word[0])) return "&" + word;
    return word + "(&" + wxString(letter) + ")";
}

int show_message_box(const wxString& message, const wxString& caption, long style, wxWindow* parent) {
    wxMessageDialog dialog(parent, message, caption, style);
    const wxString ok = button_word(L"OK", L'O');
    const wxString cancel = button_word(L"Cancel", L'C');
    if (style & wxYES_NO) {
        const wxString yes = button_word(L"Yes", L'Y');
        const wxString no = button_word(L"No", L'N');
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
    // wxID_CANCEL lands here with any other id.
    default: return wxCANCEL;
    }
}
