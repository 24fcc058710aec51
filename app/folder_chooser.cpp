/*
 * Runs the toolkit's folder dialog modally, after putting the program's own words on its two
 * buttons.
 */
#include "app/folder_chooser.h"

#include "app/message_box.h"

#include <wx/dirdlg.h>

#include <gtk/gtk.h>

#include <utility>

void name_chooser_buttons(wxDirDialog& chooser) {
    GtkWidget* widget = chooser.GetHandle();
    // A chooser whose handle is missing or is no GtkDialog keeps the toolkit's button names.
    if (!widget || !GTK_IS_DIALOG(widget)) return;
    const std::pair<GtkResponseType, wxString> buttons[] = {
        {GTK_RESPONSE_CANCEL, button_word(L"Cancel", L'C')},
        {GTK_RESPONSE_ACCEPT, button_word(L"OK", L'O')},
    };
    for (const auto& [response, word] : buttons) {
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), response);
        if (!button || !GTK_IS_BUTTON(button)) continue;
        // The toolkit marks the access key with "_" where wx uses "&".
        wxString label = word;
        label.Replace("&", "_");
        gtk_button_set_label(GTK_BUTTON(button), label.utf8_str());
        // Without this the underscore would show as a plain character instead of marking the
        // access key.
        gtk_button_set_use_underline(GTK_BUTTON(button), TRUE);
    }
}

bool choose_folder(wxWindow* parent, const wxString& title, wxString& path) {
    wxDirDialog chooser(parent, title, path);
    name_chooser_buttons(chooser);
    // On Cancel the caller's path stays as it was.
    if (chooser.ShowModal() != wxID_OK) return false;
    path = chooser.GetPath();
    return true;
}
