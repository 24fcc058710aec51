/*
 * Builds a window the user cannot resize, holding three lines of text stacked on one panel. Texts
 * are read from the language table and the package during construction only, so a later language
 * change does not reach them.
 */
#include "app/plain_main_frame.h"

#include "app/app_log.h"
#include "app/language_table.h"
#include "app/payload_info.h"
#include "core/common/string_utils.h"

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

namespace {

std::wstring with_title(const std::wstring& key, const std::wstring& title) {
    return Core_Common::replace_all_copy(language_text(key), L"${TASK_TITLE}", title);
}

}  // namespace

std::wstring PlainMainFrame::title_text(const std::wstring& package_title) {
    return with_title(L"Main_Title", package_title);
}

PlainMainFrame::PlainMainFrame(const payload_info_t& package)
    : wxFrame(nullptr, window_id, wxString(title_text(package.title)), wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxMINIMIZE_BOX) {
    // Nothing here is deleted by hand: a parent window owns its children, and a window owns the
    // sizer set on it.
    auto* panel = new wxPanel(this);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(new wxStaticText(panel, wxID_ANY, wxString(with_title(L"Main_Instruction_Format", package.title))),
                0, wxALL, 12);
    column->Add(new wxStaticText(panel, wxID_ANY, wxString(language_text(L"Main_Name") + package.title)), 0,
                wxLEFT | wxRIGHT | wxBOTTOM, 12);
    column->Add(new wxStaticText(panel, wxID_ANY, wxString(language_text(L"Main_SaveFolder"))), 0,
                wxLEFT | wxRIGHT | wxBOTTOM, 12);
    panel->SetSizer(column);
    auto* frame_sizer = new wxBoxSizer(wxVERTICAL);
    frame_sizer->Add(panel, 1, wxEXPAND);
    SetSizerAndFit(frame_sizer);
    // Has to follow SetSizerAndFit, which sets a minimum of its own from the sizer and would
    // replace this one.
    SetMinClientSize(wxSize(551, 200));
    Bind(wxEVT_CLOSE_WINDOW, &PlainMainFrame::on_close, this);
}

void PlainMainFrame::on_close(wxCloseEvent&) {
    app_log(L"Program exit.");
    // The toolkit defers a frame's deletion, so this handler still returns into a live object.
    Destroy();
}
