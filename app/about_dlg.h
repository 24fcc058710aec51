#pragma once
// The About box: the program's icon, name and version.
#include <wx/dialog.h>

class wxStaticBitmap;
class wxStaticText;

class AboutDlg : public wxDialog {
public:
    static constexpr int dialog_id = 10018;
    static constexpr const wchar_t* version = L"1.9";
    // The application icon is shown this many pixels square.
    static constexpr int about_picture_size = 64;

    AboutDlg(wxWindow* parent, const wxString& title, const wxSize& size);

    wxStaticBitmap* icon() const { return icon_; }
    wxStaticText* version_text() const { return version_text_; }

private:
    wxStaticBitmap* icon_ = nullptr;
    wxStaticText* version_text_ = nullptr;
};
