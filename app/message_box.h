#pragma once
// The program's standard message box: wxMessageBox's box and answers, with
// every button named in the window's language (the toolkit would name them
// in its own). Every box the program shows goes through here.
#include <wx/string.h>

class wxWindow;

// Shows `message` under `caption` with the buttons and icon of `style`
// (wxOK, wxOK | wxCANCEL, wxYES_NO, ...) and returns what wxMessageBox
// returns: wxOK, wxYES, wxNO or wxCANCEL.
int show_message_box(const wxString& message, const wxString& caption, long style, wxWindow* parent = nullptr);
