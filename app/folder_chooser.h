#pragma once
// The save folder's chooser behind the window's Browse button: the toolkit's
// own folder dialog, with its buttons named in the window's language as the
// program's other boxes are (the toolkit names them in its own). Used by the
// main window on its thread.
#include <wx/string.h>

class wxDirDialog;
class wxWindow;

// Lets the user pick a folder, starting at `path`; true with the folder in
// `path` when one was chosen.
bool choose_folder(wxWindow* parent, const wxString& title, wxString& path);

// Names the chooser's Cancel and accept buttons from the language table.
void name_chooser_buttons(wxDirDialog& chooser);
