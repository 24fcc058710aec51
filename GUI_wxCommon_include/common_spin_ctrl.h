#pragma once
// A text field with a spin button beside it that takes a whole number
// between two limits from the keyboard, the mouse wheel or the button. The
// control filters keys itself. Its owner writes the limits, the minimum text
// and the suffix directly before use. A change of value is announced with a
// wxEVT_SPINCTRL command event carrying the control's id and the new value.
#include <wx/panel.h>
#include <wx/timer.h>

#include <string>

class wxSpinButton;
class wxSpinEvent;
class wxTextCtrl;

class CommonSpinCtrl : public wxPanel {
public:
    static constexpr int control_id = 10015;
    // A value typed below the lower limit is raised to it this long after
    // the last key.
    static constexpr int tidy_delay_ms = 800;

    explicit CommonSpinCtrl(wxWindow* parent);
    ~CommonSpinCtrl() override;

    // Brings v into [min_value, max_value].
    virtual void ClampValue(int& v);
    // Clamps v, moves the spin button, shows the text for it and announces a
    // change.
    virtual void SetValue(int v);
    // The value, clamped.
    virtual int GetValue();
    // Shows the clamped value again.
    virtual void UpdateText();

    wxTextCtrl* text_field() const { return text_; }
    wxSpinButton* spin_button() const { return spin_; }
    bool tidy_pending() const { return timer_.IsRunning(); }

    int min_value = 0;
    int max_value = 9999;
    // Shown in place of the number while the value is the lower limit (when
    // not empty).
    std::wstring min_text;
    // Shown after the number; never read back.
    std::wstring suffix;

protected:
    wxSize DoGetBestSize() const override;

private:
    void on_char(wxKeyEvent& event);
    void on_mouse_wheel(wxMouseEvent& event);
    void on_spin(wxSpinEvent& event);
    void on_timer(wxTimerEvent& event);

    bool min_text_showing() const { return value_ == min_value && !min_text.empty(); }
    // The field's text without the suffix's length at its end.
    std::wstring number_part() const;
    void set_insertion_to_number_end();
    // Asks the spin button's owners, as the system would before a step,
    // whether the step up (direction > 0) or down is allowed.
    bool step_vetoed(int direction);
    void send_value_event();

    wxTextCtrl* text_ = nullptr;
    wxSpinButton* spin_ = nullptr;
    int value_ = 0;
    wxTimer timer_;

    wxDECLARE_EVENT_TABLE();
};
