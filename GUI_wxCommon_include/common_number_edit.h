#pragma once
// A text field for a whole number. In free mode (the default) it only
// filters keys: digits and editing keys pass, everything else is dropped. In
// bounded mode it edits its text itself and keeps the number between two
// limits. Its owner writes the mode and the limits directly before use.
#include <wx/textctrl.h>

#include <climits>

class CommonNumberEdit : public wxTextCtrl {
public:
    static constexpr int control_id = 10009;

    CommonNumberEdit(wxWindow* parent, const wxString& text, const wxSize& size, long style);

    // The text as a number (0 when it is none), clamped unless free.
    virtual int GetNumber();
    // Clamped unless free, then shown in decimal.
    virtual void SetNumber(int v);
    // v below the lower limit becomes it (-1), above the upper limit becomes
    // it (1); else 0.
    virtual int ClampNumber(int& v);

    // Free: the digits of value only; bounded: value read as a number,
    // clamped and shown in decimal.
    void SetValue(const wxString& value) override;

    bool free_input = true;
    int min_value = 0;
    int max_value = INT_MAX;

private:
    void on_char(wxKeyEvent& event);
    // The text as a number, 0 when it is none.
    int read_number() const;

    wxDECLARE_EVENT_TABLE();
};
