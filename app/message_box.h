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

// A button's word from the language table with its access key, as the
// toolkit's own labels have one (Alt+Y answers Yes): on the word's first
// letter when it starts with a Latin one, else the Latin key in brackets
// after it ("是(&Y)").
wxString button_word(const wchar_t* key, wchar_t letter);
