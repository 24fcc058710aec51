/*
 * Builds the keep-or-clear question and records the choice. The radio buttons report to OnRadio,
 * which writes the public keep_data, so the caller reads the answer there once the dialog has
 * closed. OK and Cancel have no handler here: the stock dialog handling of their ids ends it.
 */
#include "app/dialog_exit_reminder.h"

#include "app/language_table.h"

#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

DialogExitReminder::DialogExitReminder(wxWindow* parent, const wxString& title) {
    // Command events stop at this dialog instead of travelling on to the parent window's handlers.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize,
           wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxTAB_TRAVERSAL, "dialog");

    auto* question = new wxStaticText(this, wxID_ANY, wxString(language_text(L"ExitReminder_Question")));
    reserve_ = new wxRadioButton(this, reserve_id, wxString(language_text(L"ExitReminder_Reserve")),
                                 wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    clear_ = new wxRadioButton(this, clear_id, wxString(language_text(L"ExitReminder_Clear")));
    // SetValue sends no radio event, so this initial choice has to agree with keep_data's initial
    // true.
    reserve_->SetValue(true);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    // Enter answers OK with the choice made, Escape (or the close box)
    // Cancel.
    auto* ok = new wxButton(this, wxID_OK, wxString(language_text(L"OK")));
    ok->SetDefault();
    SetDefaultItem(ok);
    buttons->Add(ok, 0, wxALL, 5);
    buttons->Add(new wxButton(this, wxID_CANCEL, wxString(language_text(L"Cancel"))), 0, wxALL, 5);

    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(question, 0, wxALL, 8);
    top->Add(reserve_, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    top->Add(clear_, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    top->Add(new wxStaticLine(this), 0, wxEXPAND | wxLEFT | wxRIGHT, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizerAndFit(top);
    Centre(wxBOTH);

    Bind(wxEVT_RADIOBUTTON, &DialogExitReminder::OnRadio, this, reserve_id);
    Bind(wxEVT_RADIOBUTTON, &DialogExitReminder::OnRadio, this, clear_id);
}

// The event comes from the button just chosen: reserve_id gives true, clear_id false.
void DialogExitReminder::OnRadio(wxCommandEvent& event) { keep_data = event.GetId() == reserve_id; }
