#include "app/app_events.h"
#include "app/core_holder.h"
#include "app/ctrl_task_manage.h"
#include "app/ctrl_task_setting.h"
#include "app/main_window_access.h"
#include "core/network/interface_socket.h"
#include "tests/app/gui/busy_udp_port.h"
#include "tests/app/gui/capture_message_box.h"
#include "tests/support/event_pump.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>

namespace {

// The running core, a main window and a task controller.
class TaskControllerWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        CoreHolder::create()->create_manager(false);
        CtrlTaskSetting::create();
        controller = CtrlTaskManage::create();
    }
    void TearDown() override {
        CtrlTaskManage::destroy();
        if (window) window->Destroy();
        wxTheApp->SetTopWindow(nullptr);
        qv_test::pump_for(20);
        CoreHolder::destroy();
        CtrlTaskSetting::destroy();
        Core_Socket::set_configured_listen_port(0);
    }
    void open_window() {
        window = new wxFrame(nullptr, main_window_id, "main");
        wxTheApp->SetTopWindow(window);
    }

    CtrlTaskManage* controller = nullptr;
    wxFrame* window = nullptr;
};

TEST_F(TaskControllerWindowTest, AFinishedDownloadIsHandledByTheWindowAtOnce) {
    controller->on_task_changed(nullptr);  // no main window: nothing to tell
    open_window();
    int handled = 0;
    window->Bind(EVT_TASK_FINISHED, [&](wxCommandEvent& event) {
        EXPECT_EQ(event.GetId(), task_finished_event_id);
        ++handled;
    });
    controller->on_task_changed(nullptr);
    EXPECT_EQ(handled, 1);  // processed inside the call, not queued
}

TEST_F(TaskControllerWindowTest, ABusyUdpPortIsReportedWithItsNumber) {
    qv_test::BusyUdpPort busy;
    const std::uint16_t port = busy.port();
    ASSERT_NE(port, 0);
    set_listen_port(port);

    wxString message, caption;
    long style = 0;
    // The socket thread opens the listeners; the box comes with its answer,
    // before the continuation, which finds the TCP listener open.
    int boxes_before_continuing = -1;
    std::uint16_t listening = 0;
    wxTEST_DIALOG(
        {
            controller->configure_core([&] {
                boxes_before_continuing = message.empty() ? 0 : 1;
                listening = Core_Socket::get_listen_port();
            });
            EXPECT_TRUE(message.empty());  // nothing waited for the answer
            EXPECT_TRUE(qv_test::pump_until([&] { return boxes_before_continuing >= 0; }, 10000));
        },
        qv_test::CaptureMessageBox(&message, &caption, &style));
    EXPECT_EQ(message, wxString::Format("Can not listen to port:%u", unsigned{port}));
    EXPECT_EQ(caption, "QuillmarVuru");
    EXPECT_TRUE(style & wxICON_EXCLAMATION);
    EXPECT_EQ(boxes_before_continuing, 1);
    // The TCP listener works on alone.
    EXPECT_EQ(listening, port);
    EXPECT_EQ(Core_Socket::get_listen_port(), port);
    EXPECT_EQ(Core_Socket::get_udp_port(), 0);
}

}  // namespace
