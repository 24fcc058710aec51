/*
 * Takes the width from the label's text plus both side borders, the height from the top and bottom
 * borders alone.
 */
#include "app/group_box.h"

GroupBox::GroupBox(wxWindow* parent, const wxString& label) : wxStaticBox(parent, wxID_ANY, label) {}

wxSize GroupBox::DoGetBestSize() const {
    int top = 0;
    int other = 0;
    GetBordersForSizer(&top, &other);
    const wxString label = GetLabel();
    const int label_width = label.empty() ? 0 : GetTextExtent(label).GetWidth();
    return wxSize(label_width + 2 * other, top + other);
}
