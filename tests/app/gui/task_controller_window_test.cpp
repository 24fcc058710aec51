#include "app/app_events.h"
#include "app/core_holder.h"
#include "app/ctrl_task_manage.h"
#include "app/ctrl_task_setting.h"
#include "app/main_window_access.h"
#include "core/network/interface_socket.h"
#include "tests/app/gui/capture_message_box.h"
#include "tests/support/event_pump.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
    // A UDP port the system picks, whose TCP twin is free too: parallel
    // tests hold TCP ports of their own, and the listener must get this one.
    int busy = -1;
    std::uint16_t port = 0;
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
        busy = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        socklen_t size = sizeof address;
        ::getsockname(busy, reinterpret_cast<sockaddr*>(&address), &size);
        const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            port = ntohs(address.sin_port);
        } else {
            ::close(busy);
        }
        ::close(probe);
    }
    ASSERT_NE(port, 0);
    set_listen_port(port);

    wxString message, caption;
    long style = 0;
    wxTEST_DIALOG(controller->configure_core(), qv_test::CaptureMessageBox(&message, &caption, &style));
    EXPECT_EQ(message, wxString::Format("Can not listen to port:%u", unsigned{port}));
    EXPECT_EQ(caption, "QuillmarVuru");
    EXPECT_TRUE(style & wxICON_EXCLAMATION);
    // The TCP listener works on alone.
    EXPECT_EQ(Core_Socket::get_listen_port(), port);
    ::close(busy);
}

}  // namespace
