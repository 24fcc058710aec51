// The number-entry controls in a real window: keys, wheel and spin button
// delivered to them as the toolkit delivers them.
#include "GUI_wxCommon_include/common_number_edit.h"
#include "GUI_wxCommon_include/common_spin_ctrl.h"
#include "tests/support/event_pump.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/spinbutt.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <chrono>
#include <climits>
#include <string>
#include <vector>

namespace {

// Delivers one character event to the window; true when the control let it
// through to the text field (skipped it).
bool press(wxWindow* window, int key_code, bool ctrl = false) {
    wxKeyEvent event(wxEVT_CHAR);
    event.m_keyCode = key_code;
    // Codes from 32 up to below WXK_START also carry a character, as a typed letter or digit does;
    // control codes such as 3 and the arrow keys carry the key code alone.
    if (key_code >= 32 && key_code < WXK_START) event.m_uniChar = static_cast<wxChar>(key_code);
    event.SetControlDown(ctrl);
    event.SetEventObject(window);
    event.SetId(window->GetId());
    // Handled synchronously, so the caller can check the control's text and value right after
    // press() returns.
    window->GetEventHandler()->ProcessEvent(event);
    return event.GetSkipped();
}

void type(wxWindow* window, const std::string& keys) {
    for (char c : keys) press(window, c);
}

// Each test gets a new frame and control and an empty event list. The handler sits on the frame,
// so it also shows that the change events travel up from the control to its parent, with the
// control's own id and object.
struct SpinTest : testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
        frame = new wxFrame(nullptr, wxID_ANY, "spin");
        spin = new CommonSpinCtrl(frame);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(spin, 0, wxEXPAND);
        frame->SetSizerAndFit(sizer);
        frame->Show();
        frame->Bind(wxEVT_SPINCTRL, [this](wxSpinEvent& e) {
            EXPECT_EQ(e.GetId(), CommonSpinCtrl::control_id);
            EXPECT_EQ(e.GetEventObject(), spin);
            events.push_back(e.GetPosition());
        });
        text = spin->text_field();
    }
    void TearDown() override {
        // TearDown also runs when the assertion at the top of SetUp fails, and then there is no
        // frame yet.
        if (frame) frame->Destroy();
        // Destroy() on a frame defers the deletion, so events are pumped to let it happen before
        // the next test.
        qv_test::pump_for(20);
    }
    std::wstring shown() const { return text->GetValue().ToStdWstring(); }
    void at_end() { text->SetInsertionPointEnd(); }

    wxFrame* frame = nullptr;
    CommonSpinCtrl* spin = nullptr;
    wxTextCtrl* text = nullptr;
    // Positions of the change events in order of arrival; the tests compare the whole list, so a
    // missing or repeated event fails them too.
    std::vector<int> events;
};

TEST_F(SpinTest, IsAPanelWithATextFieldAndASpinButton) {
    EXPECT_EQ(spin->GetId(), 10015);
    EXPECT_EQ(spin->GetName(), "CommonSpinCtrl");
    EXPECT_EQ(text->GetName(), "text");
    EXPECT_EQ(spin->spin_button()->GetName(), "wxSpinButton");
    EXPECT_EQ(spin->spin_button()->GetId(), 10015);
    EXPECT_EQ(text->GetParent(), spin);
    EXPECT_EQ(spin->GetValue(), 0);
    EXPECT_EQ(shown(), L"0");
    EXPECT_TRUE(events.empty());  // 0 at construction is no change
    const wxSize best = spin->GetBestSize();
    // The width is that of the two parts plus 2 pixels.
    EXPECT_EQ(best.x, text->GetBestSize().x + spin->spin_button()->GetBestSize().x + 2);
    // As high as the taller of the two: neither is squeezed below the
    // height its theme needs (GTK warns about every one that is).
    EXPECT_EQ(best.y, std::max(text->GetBestSize().y, spin->spin_button()->GetBestSize().y));
}

TEST_F(SpinTest, TheMinimumTextStandsForTheLowerLimitUntilADigitIsTyped) {
    spin->max_value = 500;
    spin->min_text = L"no limit";
    spin->suffix = L" kB/s";
    spin->SetValue(20);
    spin->SetValue(0);
    EXPECT_EQ(shown(), L"no limit");
    EXPECT_EQ(events, (std::vector<int>{20, 0}));

    // The insertion point is now behind the word "no limit", yet the 7 must replace the word, not
    // follow it.
    at_end();
    press(text, '7');
    EXPECT_EQ(shown(), L"7 kB/s");
    press(text, '0');  // the insertion point stayed after the 7
    EXPECT_EQ(shown(), L"70 kB/s");
    EXPECT_EQ(spin->GetValue(), 70);
    EXPECT_EQ(spin->spin_button()->GetValue(), 70);
    // Each typed digit that changes the number sends its own event: 7 first, then 70.
    EXPECT_EQ(events, (std::vector<int>{20, 0, 7, 70}));

    // Taking the digits away brings the lower limit, shown as the word.
    text->SetSelection(0, 2);
    // The selection covers both digits of "70 kB/s", so a single backspace leaves just the suffix
    // and no number to read.
    press(text, WXK_BACK);
    EXPECT_EQ(shown(), L"no limit");
    EXPECT_EQ(spin->GetValue(), 0);
    EXPECT_EQ(text->GetInsertionPoint(), text->GetLastPosition());
}

TEST_F(SpinTest, ANumberAboveTheUpperLimitIsCutAtOnce) {
    spin->max_value = 500;
    at_end();
    // Selects the whole field, so the 6 replaces the initial 0.
    text->SetSelection(-1, -1);
    type(text, "6");
    EXPECT_EQ(shown(), L"6");
    type(text, "0");
    EXPECT_EQ(shown(), L"60");
    // This makes 600, which is above 500, so text and value become 500 and the insertion point
    // goes behind the third digit.
    type(text, "0");
    EXPECT_EQ(shown(), L"500");
    EXPECT_EQ(spin->GetValue(), 500);
    EXPECT_EQ(text->GetInsertionPoint(), 3);
    // A run of digits far beyond the int range is still just too large.
    type(text, "99999999999999999999");
    EXPECT_EQ(shown(), L"500");
}

TEST_F(SpinTest, ANumberBelowTheLowerLimitStaysUntilTheFieldIsTidied) {
    spin->min_value = 5;
    // The value is still 0, below the new limit; tidying the text raises it to 5 and sends the
    // first event of the list checked below.
    spin->UpdateText();
    EXPECT_EQ(shown(), L"5");
    text->SetSelection(-1, -1);
    // Read before the key press, so the measured time cannot come out shorter than the delay
    // itself.
    const auto typed_at = std::chrono::steady_clock::now();
    press(text, '3');
    EXPECT_EQ(shown(), L"3");
    EXPECT_TRUE(spin->tidy_pending());
    // The 5 seconds are just an upper bound for a loaded machine; the check after it holds the
    // tidy-up to a delay of at least 700 ms.
    ASSERT_TRUE(qv_test::pump_until([this] { return shown() == L"5"; }, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - typed_at, std::chrono::milliseconds(700));
    EXPECT_EQ(spin->GetValue(), 5);
    EXPECT_FALSE(spin->tidy_pending());
    // The 3 counts as a value at once and is reported, although it is below the limit; the tidy-up
    // then reports 5.
    EXPECT_EQ(events, (std::vector<int>{5, 3, 5}));

    // Any later key stops a pending tidy-up before it acts.
    text->SetSelection(-1, -1);
    press(text, '4');
    EXPECT_TRUE(spin->tidy_pending());
    // Moving the insertion point is enough to stop the tidy-up, and the 4 stays in the field
    // although the limit is 5.
    press(text, WXK_LEFT);
    EXPECT_FALSE(spin->tidy_pending());
    EXPECT_EQ(shown(), L"4");
}

TEST_F(SpinTest, ArrowAndPageKeysStepWithinTheLimits) {
    spin->min_value = 0;
    spin->max_value = 100;
    spin->SetValue(50);
    press(text, WXK_UP);
    EXPECT_EQ(spin->GetValue(), 51);
    press(text, WXK_DOWN);
    press(text, WXK_DOWN);
    EXPECT_EQ(spin->GetValue(), 49);
    // With Ctrl held, the page keys jump straight to a limit: 49 goes to 100 here, not to 59.
    press(text, WXK_PAGEUP, true);
    EXPECT_EQ(spin->GetValue(), 100);
    EXPECT_EQ(shown(), L"100");
    press(text, WXK_PAGEDOWN);
    EXPECT_EQ(spin->GetValue(), 90);
    spin->SetValue(4);
    // A page is 10, so 4 would become -6; the step stops at the lower limit 0 and is not dropped.
    press(text, WXK_PAGEDOWN);
    EXPECT_EQ(spin->GetValue(), 0);
    press(text, WXK_PAGEUP);
    EXPECT_EQ(spin->GetValue(), 10);
    press(text, WXK_PAGEDOWN, true);
    EXPECT_EQ(spin->GetValue(), 0);
    spin->SetValue(100);
    press(text, WXK_UP);
    EXPECT_EQ(spin->GetValue(), 100);
}

TEST_F(SpinTest, LettersAreSwallowedAndMovementKeysPassThrough) {
    spin->SetValue(12);
    at_end();
    // The 3 comes without the control flag here, and the spin control swallows it.
    for (int key : std::vector<int>{'a', 'Z', '.', '-', ' ', '+', 3 /* Ctrl+C */}) {
        EXPECT_FALSE(press(text, key)) << key;
        EXPECT_EQ(shown(), L"12") << key;
    }
    // The control does not use these keys itself; skipping them lets the toolkit move the
    // insertion point or the focus.
    for (int key : std::vector<int>{WXK_TAB, WXK_RETURN, WXK_HOME, WXK_END, WXK_LEFT, WXK_RIGHT}) EXPECT_TRUE(press(text, key)) << key;
    text->SetEditable(false);
    EXPECT_TRUE(press(text, '5'));  // a read-only field is left to the toolkit
    EXPECT_EQ(spin->GetValue(), 12);
}

TEST_F(SpinTest, AVetoedStepLeavesTheValue) {
    spin->SetValue(10);
    bool veto = true;
    int asked = 0;
    frame->Bind(wxEVT_SPIN_UP, [&](wxSpinEvent& e) {
        ++asked;
        // The event carries the value before the step, so a handler decides while the number is
        // still 10.
        EXPECT_EQ(e.GetPosition(), 10);
        if (veto) e.Veto();
    });
    press(text, WXK_UP);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(spin->GetValue(), 10);
    press(text, WXK_DOWN);  // only the upward step is refused
    EXPECT_EQ(spin->GetValue(), 9);
    // Back to 10, because the handler expects that position on the second upward step as well.
    spin->SetValue(10);
    veto = false;
    press(text, WXK_UP);
    EXPECT_EQ(spin->GetValue(), 11);
}

TEST_F(SpinTest, WheelAndSpinButtonMoveTheValue) {
    spin->max_value = 1000;
    spin->suffix = L"%";
    spin->SetValue(10);
    wxMouseEvent wheel(wxEVT_MOUSEWHEEL);
    // Two notches of 120 in one event count as two steps, 10 to 12; the -120 below is one step
    // down, to 11.
    wheel.m_wheelRotation = 240;
    wheel.m_wheelDelta = 120;
    wheel.SetEventObject(text);
    text->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_EQ(spin->GetValue(), 12);
    EXPECT_EQ(shown(), L"12%");
    // Behind the digits and before the "%", so further typing continues the number.
    EXPECT_EQ(text->GetInsertionPoint(), 2);
    wheel.m_wheelRotation = -120;
    text->GetEventHandler()->ProcessEvent(wheel);
    EXPECT_EQ(spin->GetValue(), 11);

    wxSpinEvent moved(wxEVT_SPIN, CommonSpinCtrl::control_id);
    // Beyond the upper limit on purpose: the position from the button is cut to 1000 like typed
    // input, and the event reports the cut value.
    moved.SetPosition(2000);
    moved.SetEventObject(spin->spin_button());
    spin->spin_button()->GetEventHandler()->ProcessEvent(moved);
    EXPECT_EQ(spin->GetValue(), 1000);
    EXPECT_EQ(shown(), L"1000%");
    EXPECT_EQ(events.back(), 1000);
}

// Built with these arguments the control starts with free_input set; the bounded test switches it
// off and sets its own limits.
struct NumberEditTest : testing::Test {
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
        frame = new wxFrame(nullptr, wxID_ANY, "number");
        edit = new CommonNumberEdit(frame, "8080", wxSize(80, -1), 0);
        frame->Show();
    }
    void TearDown() override {
        frame->Destroy();
        qv_test::pump_for(20);
    }
    std::wstring shown() const { return edit->GetValue().ToStdWstring(); }

    wxFrame* frame = nullptr;
    CommonNumberEdit* edit = nullptr;
};

TEST_F(NumberEditTest, FreeModeOnlyFiltersKeys) {
    EXPECT_EQ(edit->GetId(), 10009);
    EXPECT_EQ(edit->GetName(), "text");
    EXPECT_TRUE(edit->free_input);
    EXPECT_EQ(shown(), L"8080");
    // In free mode an accepted key is skipped, so inserting or deleting is left to the field and
    // the control does not rewrite the text.
    for (int key : std::vector<int>{'0', '9', WXK_BACK, WXK_DELETE, WXK_RETURN, WXK_TAB, WXK_ESCAPE, WXK_LEFT, WXK_RIGHT, WXK_HOME,
                    WXK_END})
        EXPECT_TRUE(press(edit, key)) << key;
    for (int key : std::vector<int>{'a', '-', '.', ' ', WXK_UP, WXK_PAGEUP}) EXPECT_FALSE(press(edit, key)) << key;
    // Copy and paste reach the field; Ctrl+A selects everything.
    EXPECT_TRUE(press(edit, 3, true));
    EXPECT_TRUE(press(edit, 22, true));
    // Put inside the text without a selection, so the range 0 to 4 found below must come from
    // Ctrl+A.
    edit->SetInsertionPoint(1);
    EXPECT_FALSE(press(edit, WXK_CONTROL_A, true));
    long from = -1, to = -1;
    edit->GetSelection(&from, &to);
    EXPECT_EQ(from, 0);
    EXPECT_EQ(to, 4);

    // Text set by the program is filtered as well: the letters go and the digits close up to "12".
    edit->SetValue("a1b2");
    EXPECT_EQ(shown(), L"12");
    edit->SetValue("");
    EXPECT_EQ(shown(), L"");
    EXPECT_EQ(edit->GetNumber(), 0);
    edit->ChangeValue("99999999999999999999");
    // Twenty digits do not fit an int; the number stops at INT_MAX and does not wrap round.
    EXPECT_EQ(edit->GetNumber(), INT_MAX);
    edit->SetNumber(-5);  // free: not clamped
    EXPECT_EQ(edit->GetNumber(), -5);
}

TEST_F(NumberEditTest, BoundedModeKeepsTheNumberInsideItsLimits) {
    edit->free_input = false;
    edit->min_value = -100;
    edit->max_value = 1000;
    // Unlike free mode, bounded mode does not pick the digits out of mixed text; the whole text
    // counts as no number.
    edit->SetValue("x50y");
    EXPECT_EQ(shown(), L"0");  // not a number: 0
    edit->SetValue("50");
    edit->SetInsertionPointEnd();
    // Swallowed although the digit is accepted: in bounded mode the control builds the new text
    // itself, so passing the key on as well would enter it twice.
    EXPECT_FALSE(press(edit, '0'));
    EXPECT_EQ(shown(), L"500");
    EXPECT_EQ(edit->GetInsertionPoint(), 3);
    edit->SetInsertionPoint(1);
    press(edit, '7');  // 5700: the upper limit, insertion point at the end
    EXPECT_EQ(shown(), L"1000");
    EXPECT_EQ(edit->GetInsertionPoint(), 4);
    edit->SetInsertionPoint(0);
    // In front of "1000" the sign makes -1000, which is cut to the lower limit -100.
    press(edit, '-');
    EXPECT_EQ(shown(), L"-100");
    press(edit, 'a');
    press(edit, WXK_UP);
    EXPECT_EQ(shown(), L"-100");
    EXPECT_EQ(edit->GetNumber(), -100);

    // Between the 1 and the first 0 of "-100", so backspace takes the 1 away.
    edit->SetInsertionPoint(2);
    press(edit, WXK_BACK);  // "-00" reads as 0
    EXPECT_EQ(shown(), L"0");
    EXPECT_TRUE(press(edit, WXK_LEFT));
    // Free mode lets Escape through; bounded mode swallows it.
    EXPECT_FALSE(press(edit, WXK_ESCAPE));

    // A lower limit of 0 or more refuses '-'.
    edit->min_value = 1;
    edit->SetNumber(-20);
    EXPECT_EQ(shown(), L"1");
    edit->SetInsertionPoint(0);
    press(edit, '-');
    EXPECT_EQ(shown(), L"1");
    // ClampNumber changes its argument in place: 5000 is above the limit, so v becomes 1000, and
    // the call returns 1.
    int v = 5000;
    EXPECT_EQ(edit->ClampNumber(v), 1);
    EXPECT_EQ(v, 1000);
    edit->ChangeValue("123456789012345");
    // A number too long for an int ends at the upper limit here, where free mode gives INT_MAX.
    EXPECT_EQ(edit->GetNumber(), 1000);
}

}  // namespace

namespace {

// Real key presses through the X server, as a user types them.
TEST(NumberEntryTyping, TheFieldsTakeOnlyWhatTheyAllow) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "runs under xvfb-run";
    auto* frame = new wxFrame(nullptr, wxID_ANY, "typing", wxPoint(50, 50));
    auto* spin = new CommonSpinCtrl(frame);
    auto* edit = new CommonNumberEdit(frame, "", wxSize(80, -1), 0);
    spin->max_value = 500;
    spin->min_text = L"no limit";
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(spin, 0, wxEXPAND);
    sizer->Add(edit, 0, wxEXPAND);
    frame->SetSizerAndFit(sizer);
    frame->Show();
    frame->Raise();
    // Simulated keys go to whatever has the keyboard, so the window must be on the screen before
    // typing starts.
    ASSERT_TRUE(qv_test::pump_until([frame] { return frame->IsShownOnScreen(); }, 5000));
    qv_test::pump_for(200);

    wxUIActionSimulator sim;
    // The keys come back through the X server as ordinary events, so the pumping after Text() is
    // needed before a result can be checked. The pause after SetFocus() gives the focus change
    // time to take effect first.
    auto type_into = [&](wxWindow* field, const char* keys) {
        // Without a window manager the keyboard follows the pointer.
        sim.MouseMove(field->GetScreenRect().GetLeftTop() + wxPoint(5, 5));
        field->SetFocus();
        qv_test::pump_for(100);
        sim.Text(keys);
        qv_test::pump_for(300);
    };
    // The letters, the sign and the point are dropped, which leaves "12".
    type_into(edit, "a1b-2.");
    EXPECT_EQ(edit->GetValue(), "12");
    // At the lower limit the field shows "no limit", so the typing below starts from the word: 7
    // replaces it, x is swallowed and 0 makes 70.
    spin->SetValue(0);
    spin->text_field()->SetInsertionPointEnd();
    type_into(spin->text_field(), "7x0");
    EXPECT_EQ(spin->text_field()->GetValue(), "70");
    EXPECT_EQ(spin->GetValue(), 70);
    frame->Destroy();
    qv_test::pump_for(20);
}

}  // namespace
