#pragma once
// The frame drawn around a group of controls in the main window. Its own
// best size is that of its label alone: the toolkit's would also hold the
// controls inside it at the size they have now, so a window laid out again
// after its texts got shorter (another language) could never become
// narrower. The sizer around it gives it the room its controls need.
// Owned by its parent window, like any control.
#include <wx/statbox.h>

class GroupBox : public wxStaticBox {
public:
    GroupBox(wxWindow* parent, const wxString& label);

protected:
    wxSize DoGetBestSize() const override;
};
