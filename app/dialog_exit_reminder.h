#pragma once
// Asked when the user closes the window of an unfinished download: keep the
// downloaded data for next time (the default) or clear it. Any answer but OK,
// the close box included, keeps the window open.
#include <wx/dialog.h>

class wxRadioButton;

class DialogExitReminder : public wxDialog {
public:
    static constexpr int reserve_id = 10002;
    static constexpr int clear_id = 10005;

    DialogExitReminder(wxWindow* parent, const wxString& title);

    // Either radio button: keep_data = the "keep" button is the one chosen.
    void OnRadio(wxCommandEvent& event);

    bool keep_data = true;

private:
    wxRadioButton* reserve_ = nullptr;
    wxRadioButton* clear_ = nullptr;
};
