// The keys the end-to-end tests type into the program's windows: each goes
// to the window it is meant for, and only while that window holds the
// keyboard focus; shifted characters and chords arrive as typed; and no key
// is left held down, which the server would repeat into the next window.
#include "tests/app/gui/x11_window.h"
#include "tests/support/event_pump.h"

// Before Xlib, whose None macro would clash with GoogleTest's.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <wx/frame.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace {

// A top-level window whose text field has its keyboard focus.
class FieldWindow {
public:
    FieldWindow(const wxString& title, const wxPoint& at)
        : title_(title), frame_(new wxFrame(nullptr, wxID_ANY, title, at, wxSize(300, 120))),
          field_(new wxTextCtrl(frame_, wxID_ANY)) {
        frame_->Show();
        field_->SetFocus();
    }
    ~FieldWindow() { frame_->Destroy(); }
    FieldWindow(const FieldWindow&) = delete;
    FieldWindow& operator=(const FieldWindow&) = delete;

    // The window's id on the display, 0 while it is not mapped.
    unsigned long x_window() const { return qv_test::find_window("^" + std::string(title_.utf8_str()) + "$", 0); }
    std::string text() const { return std::string(field_->GetValue().utf8_str()); }

private:
    wxString title_;
    wxFrame* frame_;
    wxTextCtrl* field_;
};

bool a_key_is_down() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    char keys[32] = {};
    XQueryKeymap(display, keys);
    XCloseDisplay(display);
    return std::any_of(std::begin(keys), std::end(keys), [](char bits) { return bits != 0; });
}

TEST(KeysIntoAWindowTest, ReachOnlyTheWindowHoldingTheFocusAndNoneStaysDown) {
    FieldWindow meant("Keys meant here", wxPoint(0, 0));
    FieldWindow other("Another window", wxPoint(400, 0));
    unsigned long meant_id = 0;
    unsigned long other_id = 0;
    ASSERT_TRUE(qv_test::pump_until(
        [&] {
            meant_id = meant.x_window();
            other_id = other.x_window();
            return meant_id != 0 && other_id != 0;
        },
        20000));

    // The focus is elsewhere: nothing is sent, to either window.
    ASSERT_TRUE(qv_test::focus_window(other_id, 10000));
    EXPECT_EQ(qv_test::press_keys_in(meant_id, qv_test::keys_typing("lost")), 0u);

    // Shifted characters, punctuation of paths, and a chord.
    const std::string typed = "/tmp/Qv-test_A.b9";
    ASSERT_TRUE(qv_test::focus_window(meant_id, 10000));
    EXPECT_EQ(qv_test::press_keys_in(meant_id, qv_test::keys_typing("junk")), 4u);
    EXPECT_EQ(qv_test::press_keys_in(meant_id, {"ctrl+a", "BackSpace"}), 2u);
    EXPECT_EQ(qv_test::press_keys_in(meant_id, qv_test::keys_typing(typed)), typed.size());
    EXPECT_TRUE(qv_test::pump_until([&] { return meant.text() == typed; }, 10000)) << meant.text();
    qv_test::pump_until([] { return false; }, 300);
    EXPECT_EQ(meant.text(), typed);
    EXPECT_EQ(other.text(), "");
    EXPECT_FALSE(a_key_is_down());
}

}  // namespace
