#include "app/dialog_exit_reminder.h"

#include "app/language_table.h"

#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>

DialogExitReminder::DialogExitReminder(wxWindow* parent, const wxString& title) {
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL, "dialog");

    reserve_ = new wxRadioButton(this, reserve_id, wxString(language_text(L"ExitReminder_Reserve")),
                                 wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    clear_ = new wxRadioButton(this, clear_id, wxString(language_text(L"ExitReminder_Clear")));
    reserve_->SetValue(true);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_OK, wxString(language_text(L"OK"))), 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, wxString(language_text(L"Cancel"))), 0, wxALL, 5);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(reserve_, 0, wxALL, 8);
    top->Add(clear_, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizerAndFit(top);
    Centre(wxBOTH);

    Bind(wxEVT_RADIOBUTTON, &DialogExitReminder::OnRadio, this, reserve_id);
    Bind(wxEVT_RADIOBUTTON, &DialogExitReminder::OnRadio, this, clear_id);
}

void DialogExitReminder::OnRadio(wxCommandEvent& event) { keep_data = event.GetId() == reserve_id; }
