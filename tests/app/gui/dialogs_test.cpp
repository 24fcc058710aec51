/*
 * Tests the options, exit reminder and about dialogs of a wxWidgets program by building them for
 * real and driving them through events. The options tests share a fixture that starts the core,
 * the two settings stores and a task controller with its listeners; a test edits fields, calls the
 * OK handler directly, then reads back the stored settings, the wire limits and the port. The key
 * test goes further and sends key presses through the X server to dialogs shown modally. Much of
 * the state sits in process-wide singletons, so whatever a test creates has to be destroyed again
 * before the next one runs.
 */
#include "GUI_wxCommon_include/common_number_edit.h"
#include "GUI_wxCommon_include/common_spin_ctrl.h"
#include "app/about_dlg.h"
#include "app/core_holder.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_manage.h"
#include "app/ctrl_task_setting.h"
#include "app/dialog_exit_reminder.h"
#include "app/dialog_options.h"
#include "app/language_table.h"
#include "app/main_window_access.h"
#include "core/network/interface_socket.h"
#include "core/network/wire_counters.h"
#include "tests/app/gui/use_english.h"
#include "tests/app/gui/x11_window.h"
#include "tests/support/event_pump.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/combobox.h>
#include <wx/frame.h>
#include <wx/hyperlink.h>
#include <wx/radiobut.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/statbox.h>
#include <wx/timer.h>

#include <functional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using qv_test::use_english;

// A TCP and UDP port of 127.0.0.1 that nothing uses right now.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which makes the kernel choose an unused one at
    // bind; getsockname then tells which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Both limits come from the one shared WireCounters instance, and 0 stands for no limit.
std::uint32_t send_limit() { return Core_Wire::WireCounters::instance()->send_limiter().limit(); }
std::uint32_t receive_limit() { return Core_Wire::WireCounters::instance()->receive_limiter().limit(); }

// The running core with the settings, a configured task controller and,
// when asked, a main window.
class OptionsDialogTest : public ::testing::Test {
protected:
    // The listen port is set before configure_core, so each test runs on a port picked for it. The
    // wait then lasts until no listener is pending, at most 10 seconds. If it fails, the fatal
    // assertion makes gtest skip the test body, but TearDown still runs.
    void SetUp() override {
        use_english();
        CoreHolder::create()->create_manager(false);
        CtrlSettings::create();
        CtrlTaskSetting::create();
        set_listen_port(free_port());
        CtrlTaskManage* controller = CtrlTaskManage::create();
        controller->configure_core();
        ASSERT_TRUE(qv_test::pump_until([controller] { return controller->listeners_pending() == 0; }, 10000));
    }
    // The controller goes first, while the core and both settings stores still exist. Destroy on a
    // frame only queues its deletion, so the events are pumped briefly to let it happen, after the
    // application has dropped its pointer to the frame. The configured port outlives the fixture's
    // objects and is therefore put back to 0.
    void TearDown() override {
        CtrlTaskManage::destroy();
        if (window) window->Destroy();
        wxTheApp->SetTopWindow(nullptr);
        qv_test::pump_for(20);
        CoreHolder::destroy();
        CtrlTaskSetting::destroy();
        CtrlSettings::destroy();
        Core_Socket::set_configured_listen_port(0);
    }
    void open_window() {
        window = new wxFrame(nullptr, main_window_id, "main");
        wxTheApp->SetTopWindow(window);
    }
    // Runs OK on a dialog made now, after `edit` changed its fields.
    void press_ok(const std::function<void(DialogOptions&)>& edit) {
        // The dialog is never shown: the handler is called with a hand-made button event, so no
        // modal loop is needed. A port change may be reported after this dialog is gone, which is
        // why the callback captures the fixture and nothing of the dialog.
        DialogOptions dialog(window, "Network Setting", wxSize(400, 300), L"http://127.0.0.1/faq",
                             [this] {
                                 ++port_changes;
                                 if (port_changed) port_changed();
                             });
        edit(dialog);
        wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
        dialog.OnOK(ok);
    }

    // Null until open_window; wxWidgets deletes the frame after TearDown calls Destroy, so nothing
    // here may delete it.
    wxFrame* window = nullptr;
    int port_changes = 0;
    // Also run at each change, when set.
    std::function<void()> port_changed;
};

TEST_F(OptionsDialogTest, TheFieldsShowTheSettingsInForce) {
    // Set before the dialog is built, because it fills its fields on construction. The stored
    // speed is 1024 times the number shown: 20480 appears as 20.
    CtrlSettings::instance()->set_int64(CtrlSettings::key_connection_type, 1);
    CtrlSettings::instance()->set_int64(CtrlSettings::key_download_speed, 20 * 1024);
    DialogOptions dialog(nullptr, "Network Setting", wxSize(400, 300), L"http://127.0.0.1/faq");
    EXPECT_EQ(dialog.GetId(), DialogOptions::dialog_id);
    EXPECT_EQ(dialog.GetTitle(), "Network Setting");
    EXPECT_EQ(dialog.connection_type()->GetSelection(), 1);
    EXPECT_EQ(dialog.connection_type()->GetString(0), "LAN");
    EXPECT_EQ(dialog.download_rate()->GetValue(), 20);
    EXPECT_EQ(dialog.listen_port_field()->GetNumber(), listen_port());
    EXPECT_EQ(dialog.help_link()->GetURL(), "http://127.0.0.1/faq");
    EXPECT_EQ(dialog.help_link()->GetLabel(), "Click here for help");
    dialog.download_rate()->SetValue(0);
    EXPECT_EQ(dialog.download_rate()->text_field()->GetValue(), "No Limit");
    // A port does not take more than 16 bits.
    dialog.listen_port_field()->SetValue("70000");
    // The value is clamped, not wrapped: cut to 16 bits, 70000 would have become 4464.
    EXPECT_EQ(dialog.listen_port_field()->GetNumber(), 65535);
}

TEST_F(OptionsDialogTest, OkStoresTheValuesAndAppliesTheLimitsWhileTheWindowExists) {
    press_ok([](DialogOptions& d) {
        d.connection_type()->SetSelection(1);
        d.download_rate()->SetValue(30);
    });
    EXPECT_EQ(CtrlSettings::instance()->get_int64(CtrlSettings::key_connection_type), 1);
    EXPECT_EQ(CtrlSettings::instance()->get_int64(CtrlSettings::key_download_speed), 30 * 1024);
    EXPECT_EQ(send_limit(), 0u);  // no main window: only stored
    EXPECT_EQ(port_changes, 0);

    open_window();
    // Nothing is edited, so the new dialog starts from the values stored above. Type 1 brings the
    // ADSL upload limit into force, and the stored 30720 becomes the receive limit.
    press_ok([](DialogOptions&) {});
    EXPECT_EQ(send_limit(), CtrlTaskManage::adsl_upload_limit);
    EXPECT_EQ(receive_limit(), 30u * 1024);
    // Type 0 lifts the upload limit and a rate of 0 lifts the receive limit, so both must fall
    // back from the values just applied.
    press_ok([](DialogOptions& d) {
        d.connection_type()->SetSelection(0);
        d.download_rate()->SetValue(0);
    });
    EXPECT_EQ(send_limit(), 0u);
    EXPECT_EQ(receive_limit(), 0u);
}

TEST_F(OptionsDialogTest, ANewPortMovesTheListenersAndTheSameOrNoPortChangesNothing) {
    const std::uint16_t old_port = listen_port();
    // A port of 0 counts as no port given and leaves the old one in force.
    press_ok([](DialogOptions& d) { d.listen_port_field()->SetNumber(0); });
    press_ok([old_port](DialogOptions& d) { d.listen_port_field()->SetNumber(old_port); });
    EXPECT_EQ(port_changes, 0);
    EXPECT_EQ(listen_port(), old_port);

    const std::uint16_t new_port = free_port();
    // The mapping and the check follow once the listener is on the new port.
    std::uint16_t listening_at_change = 0;
    // The port is read inside the callback because a later look could not show the order: the
    // listener has to have moved before the change is reported.
    port_changed = [&listening_at_change] { listening_at_change = Core_Socket::get_listen_port(); };
    press_ok([new_port](DialogOptions& d) { d.listen_port_field()->SetNumber(new_port); });
    EXPECT_EQ(listen_port(), new_port);
    // The configured port has changed by the time OnOK returns, but the listener's move and the
    // callback may need the event loop, hence the pumping.
    ASSERT_TRUE(qv_test::pump_until([this] { return port_changes == 1; }, 10000));
    EXPECT_EQ(listening_at_change, new_port);
    EXPECT_EQ(Core_Socket::get_listen_port(), new_port);
    EXPECT_EQ(CtrlTaskSetting::instance()->get_int64(CtrlTaskSetting::key_listen_port), new_port);
}

TEST(ExitReminderTest, KeepingIsTheDefaultAndTheRadioButtonsChooseIt) {
    use_english();
    DialogExitReminder dialog(nullptr, "Exit Dialog");
    EXPECT_TRUE(dialog.keep_data);
    auto* keep = dynamic_cast<wxRadioButton*>(dialog.FindWindow(DialogExitReminder::reserve_id));
    auto* clear = dynamic_cast<wxRadioButton*>(dialog.FindWindow(DialogExitReminder::clear_id));
    ASSERT_TRUE(keep && clear);
    EXPECT_TRUE(keep->GetValue());
    EXPECT_EQ(clear->GetLabel(), "Clear all downloaded file.");
    // Clearing comes first because keep_data already starts as true; choosing to keep first would
    // pass even if no handler ran.
    for (const auto& [id, kept] : {std::pair{DialogExitReminder::clear_id, false},
                                   std::pair{DialogExitReminder::reserve_id, true}}) {
        wxCommandEvent event(wxEVT_RADIOBUTTON, id);
        dialog.FindWindow(id)->GetEventHandler()->ProcessEvent(event);
        EXPECT_EQ(dialog.keep_data, kept);
    }
}

TEST(ExitReminderTest, TheCloseBoxCountsAsCancel) {
    DialogExitReminder dialog(nullptr, "Exit Dialog");
    wxTimer closer;
    // The timer fires inside the event loop that ShowModal runs, so the dialog is already open
    // when it is closed.
    closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dialog.Close(); });
    closer.StartOnce(100);
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
}

// Presses a key (xdotool's name) through the X server, as the user's
// keyboard does, while the dialog is shown modally: once, as soon as the
// dialog is mapped and holds the keyboard focus (qv_test::press_keys_in).
// Returns the dialog's answer.
int answer_with_key(wxDialog& dialog, const std::string& key) {
    bool pressed = false;
    wxTimer presser;
    // Each tick tries again until one press has succeeded, since the window may not be mapped or
    // focused yet. The title is matched from start to end, so a longer title containing it does
    // not count.
    presser.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (pressed || !dialog.IsShown()) return;
        const unsigned long window = qv_test::find_window("^" + std::string(dialog.GetTitle().utf8_str()) + "$", 0);
        pressed = window != 0 && qv_test::focus_window(window, 5000) && qv_test::press_keys_in(window, {key}) == 1;
    });
    presser.Start(300);
    wxTimer limit;
    // Ends a dialog that no key has answered after 15 seconds. The answer -1 is neither wxID_OK
    // nor wxID_CANCEL, so the caller's check fails instead of the test hanging.
    limit.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { dialog.EndModal(-1); });
    limit.StartOnce(15000);
    const int answer = dialog.ShowModal();
    presser.Stop();
    limit.Stop();
    return answer;
}

// Enter presses the default button (OK), Escape Cancel, in both dialogs that
// ask something; the exit reminder also asks its question in words.
TEST(DialogKeysTest, EnterAnswersOkAndEscapeCancel) {
    use_english();
    // Enter runs the options dialog's OK, which stores its values, so the settings must exist
    // here.
    CtrlSettings::create();
    for (const auto& [key, expected] : {std::pair{"Return", wxID_OK}, std::pair{"Escape", wxID_CANCEL}}) {
        SCOPED_TRACE(key);
        {
            DialogExitReminder reminder(nullptr, "Exit Dialog");
            EXPECT_EQ(reminder.GetDefaultItem(), reminder.FindWindow(wxID_OK));
            bool asks = false;
            // Looks for a static text ending in a question mark among the direct children, leaving
            // the wording free.
            for (wxWindow* child : reminder.GetChildren())
                if (auto* text = dynamic_cast<wxStaticText*>(child)) asks = asks || text->GetLabel().EndsWith("?");
            EXPECT_TRUE(asks) << "the reminder asks no question";
            EXPECT_EQ(answer_with_key(reminder, key), expected);
        }
        {
            DialogOptions options(nullptr, "Network Setting", wxSize(400, 300), L"http://127.0.0.1/faq");
            EXPECT_EQ(options.GetDefaultItem(), options.FindWindow(wxID_OK));
            EXPECT_EQ(answer_with_key(options, key), expected);
        }
    }
    CtrlSettings::destroy();
}

// The dialog is titled "Network Setting", and so is its one box in English:
// the words stand once.
TEST(OptionsDialogTitleTest, TheBoxRepeatsNoTitle) {
    use_english();
    DialogOptions options(nullptr, wxString(language_text(L"Option_Title")), wxSize(400, 300), L"http://127.0.0.1/faq");
    int shown = 0;
    // Held in a std::function so that it can call itself for the children at every depth. The
    // title bar is not a child window, so the dialog's own title is not counted and the expected
    // number is 0.
    std::function<void(wxWindow*)> count = [&](wxWindow* w) {
        if (auto* box = dynamic_cast<wxStaticBox*>(w); box && box->GetLabel() == options.GetTitle()) ++shown;
        if (auto* text = dynamic_cast<wxStaticText*>(w); text && text->GetLabel() == options.GetTitle()) ++shown;
        for (wxWindow* child : w->GetChildren()) count(child);
    };
    count(&options);
    EXPECT_EQ(shown, 0);
}

TEST(AboutDialogTest, ShowsTheIconAndTheVersion) {
    use_english();
    AboutDlg dialog(nullptr, "QuillmarVuru", wxSize(400, 300));
    EXPECT_EQ(dialog.GetId(), AboutDlg::dialog_id);
    EXPECT_EQ(dialog.version_text()->GetLabel(), "QuillmarVuru v1.9");
    const wxBitmap icon = dialog.icon()->GetBitmap();
    // Fatal, like the alpha check below, because the size and the pixels can only be read from a
    // valid bitmap with an alpha channel.
    ASSERT_TRUE(icon.IsOk());
    EXPECT_EQ(icon.GetSize(), wxSize(64, 64));
    // The application icon drawn in the program's resources, not a blank
    // square: its corners are clear and its middle is not.
    const wxImage picture = icon.ConvertToImage();
    ASSERT_TRUE(picture.HasAlpha());
    EXPECT_EQ(picture.GetAlpha(0, 0), 0);
    EXPECT_EQ(picture.GetAlpha(32, 32), 255);
    auto* ok = dynamic_cast<wxButton*>(dialog.FindWindow(wxID_OK));
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(dialog.GetDefaultItem(), ok);
}

}  // namespace
