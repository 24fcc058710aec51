/*
 * Builds the About box entirely in its constructor: the window first, then icon, texts and OK
 * button as its children, and last the nested sizers that place them.
 */
#include "app/about_dlg.h"

#include "app/language_table.h"
#include "app/resource_picture.h"
#include "core/common/string_utils.h"

#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

AboutDlg::AboutDlg(wxWindow* parent, const wxString& title, const wxSize& size) {
    // Set ahead of Create, so the window blocks command events from reaching its parent from the
    // start.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    Create(parent, dialog_id, title, wxDefaultPosition, size, wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxTAB_TRAVERSAL,
           "dialog");

    const wxIcon picture = app_icon(about_picture_size);
    // Without a usable icon, a bitmap of the same size keeps the layout unchanged.
    icon_ = new wxStaticBitmap(this, wxID_ANY, picture.IsOk() ? wxBitmap(picture) : wxBitmap(about_picture_size, about_picture_size));
    std::wstring version_line = language_text(L"About_VERSION_STRING");
    Core_Common::replace_all(version_line, L"${VERSION}", version);
    version_text_ = new wxStaticText(this, wxID_ANY, wxString(version_line));
    auto* note = new wxStaticText(this, wxID_ANY, wxString(language_text(L"About_Description")));
    auto* ok = new wxButton(this, wxID_OK, wxString(language_text(L"OK")));
    ok->SetDefault();

    auto* texts = new wxBoxSizer(wxVERTICAL);
    texts->Add(version_text_, 0, wxBOTTOM, 5);
    texts->Add(note);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(icon_, 0, wxALL, 10);
    row->Add(texts, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(row);
    top->Add(ok, 0, wxALIGN_CENTER | wxALL, 8);
    // Fitting replaces the size passed to Create with what the contents need, so centring has to
    // follow it.
    SetSizerAndFit(top);
    Centre(wxBOTH);
}
