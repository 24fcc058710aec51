/*
 * Keeps a text field to whole numbers, with free_input choosing between two ways of working. In
 * free mode permitted keys go on to the native control, which edits the text itself. In bounded
 * mode on_char applies the key to a copy of the text and selection, then parses, clamps and writes
 * the result back. Limits are read at each use, so changing them does not alter the text already
 * shown.
 */
#include "GUI_wxCommon_include/common_number_edit.h"

#include "GUI_wxCommon_include/number_text.h"

#include <algorithm>

wxBEGIN_EVENT_TABLE(CommonNumberEdit, wxTextCtrl)
    EVT_CHAR(CommonNumberEdit::on_char)
wxEND_EVENT_TABLE()

CommonNumberEdit::CommonNumberEdit(wxWindow* parent, const wxString& text, const wxSize& size, long style)
    : wxTextCtrl(parent, control_id, text, wxDefaultPosition, size, style, wxDefaultValidator, "text") {}

int CommonNumberEdit::read_number() const {
    int v = 0;
    parse_number_text(GetValue().ToStdWstring(), v);
    return v;
}

int CommonNumberEdit::GetNumber() {
    int v = read_number();
    if (!free_input) ClampNumber(v);
    return v;
}

void CommonNumberEdit::SetNumber(int v) {
    if (!free_input) ClampNumber(v);
    wxTextCtrl::SetValue(number_to_text(v));
}

int CommonNumberEdit::ClampNumber(int& v) { return clamp_number(v, min_value, max_value); }

void CommonNumberEdit::SetValue(const wxString& value) {
    if (free_input) {
        wxTextCtrl::SetValue(digits_only(value.ToStdWstring()));
        return;
    }
    int v = 0;
    parse_number_text(value.ToStdWstring(), v);
    ClampNumber(v);
    wxTextCtrl::SetValue(number_to_text(v));
}

void CommonNumberEdit::on_char(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    if (event.ControlDown() || event.AltDown() || event.MetaDown()) {
        // Select all is done here and not skipped; other modified keys go on to the toolkit.
        if (key == WXK_CONTROL_A && event.ControlDown()) {
            SelectAll();
            return;
        }
        event.Skip();
        return;
    }
    if (is_passed_number_key(key)) {
        event.Skip();
        return;
    }
    if (free_input) {
        if (key == WXK_BACK || key == WXK_DELETE || key == WXK_ESCAPE || (key >= '0' && key <= '9')) event.Skip();
        return;
    }

    number_field_t field;
    field.text = GetValue().ToStdWstring();
    GetSelection(&field.from, &field.to);
    field.insertion = GetInsertionPoint();
    if (apply_number_key(field, key, false, min_value < 0) != number_key_edited) return;  // swallowed
    int v = 0;
    parse_number_text(field.text, v);
    const int typed = v;
    ClampNumber(v);
    // Calls the base class because v is already parsed and clamped; the override would do both
    // again.
    wxTextCtrl::SetValue(number_to_text(v));
    // When clamping changed the number, the old caret position means nothing, so the caret goes to
    // the end: with an upper limit of 100, typing 250 shows 100. Otherwise it stays, but not past
    // the end of text that may have become shorter.
    SetInsertionPoint(v != typed ? GetLastPosition() : std::min(field.insertion, GetLastPosition()));
}
