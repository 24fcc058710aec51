/*
 * Keeps a number, its text and the position of the spin button in step, whichever of them the user
 * acts on. Wheel, button and stepping keys go through SetValue, which clamps, redraws and
 * announces a change. Typed digits may leave value_ below the lower limit for a while; a one-shot
 * timer then calls UpdateText to clamp it. Key, wheel and button input first stops a pending
 * timer, so an old tidy-up cannot rewrite newer input.
 */
#include "GUI_wxCommon_include/common_spin_ctrl.h"

#include "GUI_wxCommon_include/number_text.h"

#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <climits>

namespace {
constexpr int tidy_timer_id = 1;
}  // namespace

wxBEGIN_EVENT_TABLE(CommonSpinCtrl, wxPanel)
    EVT_SPIN(CommonSpinCtrl::control_id, CommonSpinCtrl::on_spin)
    EVT_TIMER(tidy_timer_id, CommonSpinCtrl::on_timer)
wxEND_EVENT_TABLE()

CommonSpinCtrl::CommonSpinCtrl(wxWindow* parent)
    : wxPanel(parent, control_id, wxDefaultPosition, wxDefaultSize, wxNO_BORDER, "panel"), timer_(this, tidy_timer_id) {
    SetName("CommonSpinCtrl");
    auto* sizer = new wxBoxSizer(wxHORIZONTAL);
    // Both take the height their theme needs: GTK warns about every
    // widget squeezed below it.
    text_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
                           "text");
    sizer->Add(text_, 1, wxEXPAND);
    spin_ = new wxSpinButton(this, control_id, wxDefaultPosition, wxDefaultSize, wxSP_VERTICAL, "wxSpinButton");
    sizer->Add(spin_, 0, wxEXPAND);
    SetSizer(sizer);
    // The button never stops the value; the limits are the control's own.
    spin_->SetRange(INT_MIN, INT_MAX);
    // Key events do not climb from a child to its parent, so an entry in the panel's event table
    // would not see them.
    text_->Bind(wxEVT_CHAR, &CommonSpinCtrl::on_char, this);
    text_->Bind(wxEVT_MOUSEWHEEL, &CommonSpinCtrl::on_mouse_wheel, this);
    SetValue(0);
}

CommonSpinCtrl::~CommonSpinCtrl() { timer_.Stop(); }

void CommonSpinCtrl::ClampValue(int& v) { clamp_number(v, min_value, max_value); }

void CommonSpinCtrl::SetValue(int v) {
    if (!text_ || !spin_) return;
    ClampValue(v);
    // Compared before value_ is overwritten below. The event goes out last, so a handler that
    // reads the control finds the new value, text and button position.
    const bool changed = v != value_;
    spin_->SetValue(v);
    const std::wstring text = (v == min_value && !min_text.empty()) ? min_text : number_to_text(v) + suffix;
    // ChangeValue, unlike SetValue, sends no text event.
    text_->ChangeValue(text);
    value_ = v;
    if (changed) send_value_event();
}

int CommonSpinCtrl::GetValue() {
    // value_ can be below the limit while the user types, so a copy is clamped and the stored
    // value stays as typed.
    int v = value_;
    ClampValue(v);
    return v;
}

void CommonSpinCtrl::UpdateText() { SetValue(GetValue()); }

wxSize CommonSpinCtrl::DoGetBestSize() const {
    if (!text_ || !spin_) return wxPanel::DoGetBestSize();
    const wxSize text = text_->GetBestSize();
    const wxSize spin = spin_->GetBestSize();
    return wxSize(text.x + spin.x + 2, std::max(text.y, spin.y));
}

std::wstring CommonSpinCtrl::number_part() const {
    std::wstring text = text_->GetValue().ToStdWstring();
    // Cuts by length without comparing the characters: with the suffix " px", "12 px" gives "12".
    // Text no longer than the suffix gives an empty string, which keeps the unsigned subtraction
    // from wrapping.
    text.resize(text.size() > suffix.size() ? text.size() - suffix.size() : 0);
    return text;
}

void CommonSpinCtrl::set_insertion_to_number_end() { text_->SetInsertionPoint(static_cast<long>(number_part().size())); }

// The event carries the present value, not the one after the step. Its type differs from the one
// EVT_SPIN handles, so asking does not run on_spin.
bool CommonSpinCtrl::step_vetoed(int direction) {
    wxSpinEvent event(direction > 0 ? wxEVT_SPIN_UP : wxEVT_SPIN_DOWN, spin_->GetId());
    event.SetEventObject(spin_);
    event.SetPosition(value_);
    spin_->GetEventHandler()->ProcessEvent(event);
    return !event.IsAllowed();
}

void CommonSpinCtrl::send_value_event() {
    wxSpinEvent event(wxEVT_SPINCTRL, GetId());
    event.SetEventObject(this);
    event.SetPosition(value_);
    GetEventHandler()->ProcessEvent(event);
}

void CommonSpinCtrl::on_char(wxKeyEvent& event) {
    if (timer_.IsRunning()) timer_.Stop();
    if (!text_->IsEditable()) {
        event.Skip();
        return;
    }
    number_field_t field;
    field.text = number_part();
    text_->GetSelection(&field.from, &field.to);
    field.insertion = text_->GetInsertionPoint();
    // The positions were read from the whole text and can lie in the suffix, beyond the end of
    // number_part.
    field.limit_positions();

    const int key = event.GetKeyCode();
    if (is_passed_number_key(key)) {
        event.Skip();
        return;
    }
    switch (key) {
    case WXK_UP:
    case WXK_DOWN:
    case WXK_PAGEUP:
    case WXK_PAGEDOWN: {
        const int direction = (key == WXK_UP || key == WXK_PAGEUP) ? 1 : -1;
        // Wider than int, so a step from INT_MAX or INT_MIN cannot overflow before the clamp
        // below.
        long long target = value_;
        if (key == WXK_UP || key == WXK_DOWN) {
            // Only single steps can be vetoed; the page keys move by 10, or with Control straight
            // to a limit, without asking.
            if (!step_vetoed(direction)) target += direction;
        } else if (event.ControlDown()) {
            target = direction > 0 ? max_value : min_value;
        } else {
            target += 10LL * direction;
        }
        const long insertion = text_->GetInsertionPoint();
        SetValue(static_cast<int>(std::clamp<long long>(target, INT_MIN, INT_MAX)));
        text_->SetInsertionPoint(std::min(insertion, text_->GetLastPosition()));
        return;
    }
    default:
        break;
    }
    if (apply_number_key(field, key, min_text_showing(), false) != number_key_edited) return;  // swallowed

    // Deleting the last digit counts as entering the lower limit.
    if (field.text.empty()) field.text = number_to_text(min_value);
    int typed = value_;
    parse_number_text(field.text, typed);
    // At or above the upper limit the number is settled at once, without the timer: with a limit
    // of 9999, typing 99999 shows 9999.
    if (typed >= max_value) {
        SetValue(typed);
        set_insertion_to_number_end();
    } else if (typed == min_value && !min_text.empty()) {
        SetValue(typed);
        text_->SetInsertionPoint(text_->GetLastPosition());
    } else {
        // Taken as typed, even below the lower limit, so that the user can
        // go on typing; the timer tidies it up.
        const bool changed = typed != value_;
        // With a lower limit of 10, typing 2 on the way to 25 stores, shows and announces 2,
        // although GetValue already answers 10. If no further key comes within the delay, the
        // timer raises it to 10 and that is announced as well.
        value_ = typed;
        spin_->SetValue(typed);
        text_->ChangeValue(number_to_text(typed) + suffix);
        text_->SetInsertionPoint(std::min(field.insertion, text_->GetLastPosition()));
        if (changed) send_value_event();
        timer_.StartOnce(tidy_delay_ms);
    }
}

void CommonSpinCtrl::on_mouse_wheel(wxMouseEvent& event) {
    if (timer_.IsRunning()) timer_.Stop();
    if (!text_->IsEditable()) {
        event.Skip();
        return;
    }
    const int rotation = event.GetWheelRotation();
    const int delta = event.GetWheelDelta();
    if (rotation == 0 || delta == 0 || step_vetoed(rotation)) return;
    // Whole notches only: rotation 240 with delta 120 moves by 2, while 60 with 120 divides to 0
    // and leaves the value alone. The veto is asked once per wheel event, whatever the number of
    // notches.
    const long long target = static_cast<long long>(value_) + rotation / delta;
    SetValue(static_cast<int>(std::clamp<long long>(target, INT_MIN, INT_MAX)));
    set_insertion_to_number_end();
}

void CommonSpinCtrl::on_spin(wxSpinEvent& event) {
    if (timer_.IsRunning()) timer_.Stop();
    // The button's range is the whole of int, so its position may be outside the limits; SetValue
    // clamps it and moves the button back.
    SetValue(event.GetPosition());
    text_->SetFocus();
    set_insertion_to_number_end();
}

void CommonSpinCtrl::on_timer(wxTimerEvent&) {
    timer_.Stop();
    // Sends a value event only if clamping changes value_, so a number typed within the limits is
    // not announced twice.
    UpdateText();
}
