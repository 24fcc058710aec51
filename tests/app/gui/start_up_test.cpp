#include "app/core_holder.h"
#include "app/core_module_manager.h"
#include "app/ctrl_nat_ip_callback.h"
#include "app/ctrl_qmip_client_callback.h"
#include "app/ctrl_settings.h"
#include "app/ctrl_task_setting.h"
#include "app/ctrl_task_manage.h"
#include "app/ctrl_url_navigator.h"
#include "app/gui_quillmar_vuru_app.h"
#include "app/language_table.h"
#include "app/quillmar_lit_frame.h"
#include "app/settings_folders.h"
#include "app/torrent_info_hash.h"
#include "app/web_links.h"
#include "core/common/core_host.h"
#include "core/common/interface_timer.h"
#include "core/common/message_queue.h"
#include "core/common/owner_thread_waits.h"
#include "core/common/path.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_upnp.h"
#include "core/taskmanage/task_basic.h"
#include "tests/app/config_home.h"
#include "tests/app/gui/assert_failure.h"
#include "tests/app/gui/busy_udp_port.h"
#include "tests/app/gui/capture_message_box.h"
#include "tests/app/gui/program_start.h"
#include "tests/app/gui/use_english.h"
#include "tests/app/package_folder.h"
#include "tests/app/zip_bytes.h"
#include "tests/support/event_pump.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>
#include <wx/modalhook.h>
#include <wx/testing.h>
#include <wx/toplevel.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using qv_test::CaptureMessageBox;

using qv_test::OwnRuntimeDir;
using qv_test::PackageResource;
using qv_test::defines_xml;
using qv_test::use_english;

// The program's start-up over the package in place; the window it opened.
QuillmarLitFrame* start_program() {
    GUI_QuillmarVuruApp* app = get_app();
    if (app == nullptr || !app->OnInit()) return nullptr;
    return dynamic_cast<QuillmarLitFrame*>(app->GetTopWindow());
}

// The window opened its torrent, the task included when it could be made.
bool wait_torrent_opened(QuillmarLitFrame* frame) {
    return qv_test::pump_until(
        [frame] { return frame->window_state() != QuillmarLitFrame::window_preparing && !frame->opening_pending(); },
        10000);
}

TEST(StartUpTest, APackageStartsTheCoreBeforeTheWindowAndOnExitStopsIt) {
    qv_test::AssertsFail asserts_fail;
    // Any box (a busy port, another copy of the download) fails the test.
    wxTestingModalHook no_dialog(__FILE__, __LINE__, "start-up");
    OwnRuntimeDir runtime;
    use_english();
    set_web_link_host(L"127.0.0.1:9");
    PackageResource package(qv_test::make_zip({{"defines.xml", defines_xml(qv_test::good_defines("Sample Download"))},
                                               {"a.torrent", qv_test::sample_torrent()}}));
    auto* app = get_app();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->OnInit());
    EXPECT_EQ(app->package().title, L"Sample Download");
    EXPECT_EQ(app->package().torrent_bytes, qv_test::sample_torrent());
    EXPECT_FALSE(app->debug_mode());  // no marker beside the test program

    ASSERT_NE(CoreHolder::instance(), nullptr);
    CoreModuleManager* manager = CoreHolder::instance()->manager();
    ASSERT_NE(manager, nullptr);
    const auto& modules = manager->host().modules();
    ASSERT_EQ(modules.size(), 22u);
    for (std::size_t i = 0; i < modules.size(); ++i) {
        EXPECT_EQ(modules[i]->name(), Core_Common::core_module_order[i]);
        EXPECT_EQ(modules[i]->state(), Core_Common::InterfaceModule::state_running) << modules[i]->name();
    }
    EXPECT_EQ(Core_Common::MessageQueue::wake_callback(), manager);

    // The real window, with the statistics navigator on its handler stack.
    auto* frame = dynamic_cast<QuillmarLitFrame*>(app->GetTopWindow());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(get_main_frame(), frame);
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(frame->GetTitle(), "Sample Download QuillmarVuru");
    CtrlUrlNavigator* navigator = CtrlUrlNavigator::instance();
    ASSERT_NE(navigator, nullptr);
    EXPECT_EQ(navigator->window(), frame);
    EXPECT_EQ(frame->GetEventHandler(), navigator);
    // The program's own pump runs.
    EXPECT_TRUE(qv_test::pump_until([manager] { return manager->timer_ticks() >= 3; }, 10000));

    // The embedded torrent arrives: the task controller configures the core,
    // opens the task (not started) and starts the reachability check.
    ASSERT_TRUE(wait_torrent_opened(frame));
    ASSERT_EQ(frame->window_state(), QuillmarLitFrame::window_task_open);
    CtrlTaskManage* controller = CtrlTaskManage::instance();
    ASSERT_NE(controller, nullptr);
    EXPECT_TRUE(controller->configured());
    ASSERT_NE(controller->record(), nullptr);
    EXPECT_TRUE(controller->record()->is_stopped());
    EXPECT_NE(listen_port(), 0);
    EXPECT_EQ(Core_Socket::get_listen_port(), listen_port());
    ASSERT_NE(CtrlNatIpCallBack::instance(), nullptr);
    ASSERT_NE(CtrlQMIPClientCallBack::instance(), nullptr);
    EXPECT_TRUE(CtrlQMIPClientCallBack::instance()->busy());
    EXPECT_EQ(frame->reachability_state(), CtrlQMIPClientCallBack::instance()->state());
    EXPECT_TRUE(frame->FindWindow(QuillmarLitFrame::id_begin)->IsEnabled());
    EXPECT_TRUE(frame->GetTitle().EndsWith(" - Sample Download QuillmarVuru")) << frame->GetTitle();

    // Closing the never-started download asks nothing; the window shuts the
    // task controller and the reachability controllers down.
    frame->Close();
    EXPECT_TRUE(qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 20000));
    EXPECT_EQ(CtrlTaskManage::instance(), nullptr);
    EXPECT_EQ(CtrlNatIpCallBack::instance(), nullptr);
    EXPECT_EQ(CtrlQMIPClientCallBack::instance(), nullptr);
    EXPECT_EQ(app->OnExit(), 0);
    EXPECT_EQ(CtrlUrlNavigator::instance(), nullptr);
    EXPECT_EQ(CoreHolder::instance(), nullptr);
    EXPECT_EQ(Core_Common::InterfaceTimer::instance(), nullptr);
    EXPECT_EQ(Core_UPNP::InterfaceUPNP::instance(), nullptr);
    EXPECT_EQ(Core_Common::MessageQueue::wake_callback(), nullptr);
    Core_Socket::set_configured_listen_port(0);
    set_web_link_host(L"");
    no_dialog.CheckUnmetExpectations();
}

// The torrent's opening looks at the torrent and the disk (the download's
// settings file, the detail file a run left) off the window's thread, the
// owner of the core's timer queue, and makes its task from what was found:
// from the torrent's arrival to Download Now! enabled the window's thread
// neither reads, writes nor looks at a file.
TEST(StartUpTest, TheTorrentOpensWithoutTouchingTheDiskOnTheWindowsThread) {
    qv_test::AssertsFail asserts_fail;
    wxTestingModalHook no_dialog(__FILE__, __LINE__, "opening");
    OwnRuntimeDir runtime;
    use_english();
    set_web_link_host(L"127.0.0.1:9");
    qv_test::TempDir dir;
    qv_test::ScopedConfigHome home(dir.file("config"));
    const std::wstring hash = torrent_info_hash_text(qv_test::sample_torrent());
    // An earlier run left the download's settings and its detail file (an
    // empty record, which the task takes as a run that did nothing).
    {
        CtrlTaskSetting earlier;
        earlier.set_info_hash(hash);
        earlier.set_string(CtrlTaskSetting::key_download_path, dir.wfile("kept"));
        ASSERT_TRUE(earlier.save());
    }
    std::filesystem::create_directories(Core_Common::path_to_system(downloads_folder()));
    qv_test::write_bytes(Core_Common::path_to_system(download_file_path(hash, L"_detail.xml")),
                          // The sample torrent's one file, as a run leaves it (a detail
                          // file that does not describe the torrent is not used).
                          "<Quillmar><FileList StandAlone=\"true\" BaseName=\"a.txt\">"
                          "<FileEntry RelativePathName=\"a.txt\" StartAt=\"0\" Size=\"3\"/></FileList></Quillmar>");
    PackageResource package(qv_test::make_zip({{"defines.xml", defines_xml(qv_test::good_defines("Opening"))},
                                               {"a.torrent", qv_test::sample_torrent()}}));
    GUI_QuillmarVuruApp* app = get_app();
    QuillmarLitFrame* frame = start_program();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(frame->window_state(), QuillmarLitFrame::window_preparing);

    const auto labels_before = Core_Common::owner_blocking_calls_by_label();
    ASSERT_TRUE(wait_torrent_opened(frame));
    // The calls made since, by label: none. The task controller opens the
    // listening port through the socket thread, whose answer comes back as
    // an event; the window never waits for it.
    std::string labels;
    for (const auto& [label, count] : Core_Common::owner_blocking_calls_by_label()) {
        std::uint64_t earlier = 0;
        for (const auto& [seen, seen_count] : labels_before) {
            if (seen == label) earlier = seen_count;
        }
        if (count != earlier) labels += label + " " + std::to_string(count - earlier) + "; ";
    }
    EXPECT_EQ(labels, "");
    EXPECT_EQ(Core_Socket::get_listen_port(), listen_port());
    EXPECT_EQ(Core_Socket::get_udp_port(), listen_port());

    ASSERT_EQ(frame->window_state(), QuillmarLitFrame::window_task_open);
    EXPECT_TRUE(frame->FindWindow(QuillmarLitFrame::id_begin)->IsEnabled());
    // The folder the download's own settings hold, read by the look.
    auto* folder = dynamic_cast<wxTextCtrl*>(frame->FindWindow(QuillmarLitFrame::id_save_folder));
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->GetValue(), wxString(dir.wfile("kept")));
    CtrlTaskManage* controller = CtrlTaskManage::instance();
    ASSERT_NE(controller, nullptr);
    ASSERT_NE(controller->record(), nullptr);
    // The task took the detail file the look read.
    EXPECT_TRUE(controller->resumed());

    frame->Close();
    EXPECT_TRUE(qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 20000));
    EXPECT_EQ(app->OnExit(), 0);
    Core_Socket::set_configured_listen_port(0);
    set_web_link_host(L"");
    no_dialog.CheckUnmetExpectations();
}

// The message box of a port the UDP socket cannot take, told by the real
// window over the running core: the socket thread's answer brings it, and
// the task is made only once it is closed; the window's thread waited for
// nothing meanwhile.
TEST(StartUpTest, AUdpPortTakenByAnotherSocketIsReportedBeforeTheTaskOpens) {
    qv_test::AssertsFail asserts_fail;
    OwnRuntimeDir runtime;
    use_english();
    set_web_link_host(L"127.0.0.1:9");
    qv_test::TempDir dir;
    qv_test::ScopedConfigHome home(dir.file("config"));
    qv_test::BusyUdpPort busy;
    ASSERT_NE(busy.port(), 0);
    // The download's own settings hold the port another socket has.
    {
        CtrlTaskSetting earlier;
        earlier.set_info_hash(torrent_info_hash_text(qv_test::sample_torrent()));
        earlier.set_int64(CtrlTaskSetting::key_listen_port, busy.port());
        ASSERT_TRUE(earlier.save());
    }
    PackageResource package(qv_test::make_zip({{"defines.xml", defines_xml(qv_test::good_defines("Busy Port"))},
                                               {"a.torrent", qv_test::sample_torrent()}}));
    GUI_QuillmarVuruApp* app = get_app();
    QuillmarLitFrame* frame = start_program();
    ASSERT_NE(frame, nullptr);

    // Whether the task existed when the box showed.
    class CaptureBoxAndTask : public CaptureMessageBox {
    public:
        CaptureBoxAndTask(wxString* message, wxString* caption, long* style, int* task_then)
            : CaptureMessageBox(message, caption, style), task_then_(task_then) {}

    protected:
        int OnInvoked(wxMessageDialog* dialog) const override {
            const CtrlTaskManage* controller = CtrlTaskManage::instance();
            *task_then_ = controller != nullptr && controller->record() != nullptr ? 1 : 0;
            return CaptureMessageBox::OnInvoked(dialog);
        }

    private:
        int* task_then_;
    };
    wxString message, caption;
    long style = 0;
    int task_then = -1;
    const auto labels_before = Core_Common::owner_blocking_calls_by_label();
    wxTEST_DIALOG(ASSERT_TRUE(wait_torrent_opened(frame)), CaptureBoxAndTask(&message, &caption, &style, &task_then));
    EXPECT_EQ(message, wxString::Format("Can not listen to port:%u", unsigned{busy.port()}));
    EXPECT_TRUE(style & wxICON_EXCLAMATION);
    EXPECT_EQ(task_then, 0);
    EXPECT_EQ(Core_Common::owner_blocking_calls_by_label(), labels_before);
    // The task opened after the box, and the TCP listener took the port.
    ASSERT_EQ(frame->window_state(), QuillmarLitFrame::window_task_open);
    ASSERT_NE(CtrlTaskManage::instance(), nullptr);
    EXPECT_NE(CtrlTaskManage::instance()->record(), nullptr);
    EXPECT_TRUE(frame->FindWindow(QuillmarLitFrame::id_begin)->IsEnabled());
    EXPECT_EQ(Core_Socket::get_listen_port(), busy.port());
    EXPECT_EQ(Core_Socket::get_udp_port(), 0);

    frame->Close();
    EXPECT_TRUE(qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 20000));
    EXPECT_EQ(app->OnExit(), 0);
    Core_Socket::set_configured_listen_port(0);
    set_web_link_host(L"");
}

TEST(StartUpTest, AnUnusablePackageShowsTheBoxAndStartsNothing) {
    use_english();
    const std::string titles = "<title>T</title><title_URL>u</title_URL>";
    struct case_t {
        const char* what;
        std::optional<std::string> zip;
    };
    const std::vector<case_t> cases = {
        {"empty resource", std::string()},
        {"not a ZIP", std::string("PK this is no zip archive")},
        {"no defines.xml", qv_test::make_zip({{"a.torrent", qv_test::sample_torrent()}})},
        {"malformed XML", qv_test::make_zip({{"defines.xml", "<defines><title>T</title"},
                                             {"a.torrent", qv_test::sample_torrent()}})},
        {"missing torrent",
         qv_test::make_zip({{"defines.xml", defines_xml("<torrent_file>a.torrent</torrent_file>" + titles)}})},
    };
    auto* app = get_app();
    ASSERT_NE(app, nullptr);
    for (const case_t& c : cases) {
        PackageResource package(c.zip);
        wxString message, caption;
        long style = 0;
        bool started = true;
        wxTEST_DIALOG(started = app->OnInit(), CaptureMessageBox(&message, &caption, &style));
        EXPECT_FALSE(started) << c.what;
        EXPECT_EQ(message, "corrupt execute file.") << c.what;
        EXPECT_EQ(CoreHolder::instance(), nullptr) << c.what;
        EXPECT_EQ(CtrlSettings::instance(), nullptr) << c.what;
        EXPECT_EQ(CtrlUrlNavigator::instance(), nullptr) << c.what;
        EXPECT_EQ(Core_Common::InterfaceTimer::instance(), nullptr) << c.what;
        EXPECT_TRUE(wxTopLevelWindows.empty()) << c.what;
    }
}

TEST(StartUpTest, TheApplicationSettingsAreLoadedBeforeTheCoreStartsAndSavedAfterItStops) {
    use_english();
    OwnRuntimeDir runtime;
    qv_test::TempDir dir;
    qv_test::ScopedConfigHome home(dir.file("config"));
    const std::string file = dir.file("config/QuillmarVuru/settings.xml");
    std::filesystem::create_directories(dir.file("config/QuillmarVuru"));
    qv_test::write_bytes(file,
                         "<?xml version=\"1.0\"?><QuillmarVuru><Settings><DownloadSpeed description=\"\">4096"
                         "</DownloadSpeed></Settings></QuillmarVuru>");
    PackageResource package(qv_test::make_zip({{"defines.xml", defines_xml(qv_test::good_defines("Settings"))},
                                               {"a.torrent", qv_test::sample_torrent()}}));
    auto* app = get_app();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(app->OnInit());
    CtrlSettings* settings = CtrlSettings::instance();
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->get_int64(CtrlSettings::key_download_speed), 4096);
    EXPECT_EQ(settings->get_int64(CtrlSettings::key_connection_type), 0);

    // A change made while the program runs, with the file gone meanwhile:
    // exit writes the file again, folder and all.
    settings->set_string(CtrlSettings::key_default_download_path, L"/srv/downloads");
    std::filesystem::remove_all(dir.file("config/QuillmarVuru"));
    app->GetTopWindow()->Close();
    EXPECT_TRUE(qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 10000));
    EXPECT_EQ(app->OnExit(), 0);
    EXPECT_EQ(CtrlSettings::instance(), nullptr);
    EXPECT_EQ(CoreHolder::instance(), nullptr);

    CtrlSettings next;
    EXPECT_EQ(next.path(), std::wstring(file.begin(), file.end()));
    ASSERT_TRUE(next.load());
    EXPECT_EQ(next.get_int64(CtrlSettings::key_download_speed), 4096);
    EXPECT_EQ(next.get_string(CtrlSettings::key_default_download_path), L"/srv/downloads");
    const std::string text = qv_test::read_bytes(file);
    EXPECT_EQ(text.find("ConnectionType"), std::string::npos) << text;  // still the default
}

// This test program carries no download package, like the plain program.
TEST(StartUpTest, WithoutAPackageTheBoxIsShownInTheUsersLanguageAndNoCoreIsCreated) {
    struct case_t {
        const char* lang;
        const wchar_t* text;
    };
    const case_t cases[] = {
        {"en_US.UTF-8", L"corrupt execute file."},
        {"es_ES.UTF-8", L"El archivo del programa est\u00e1 da\u00f1ado."},
        {"zh_CN.UTF-8", L"\u7a0b\u5e8f\u6587\u4ef6\u5df2\u635f\u574f\u3002"},
    };
    auto* app = get_app();
    ASSERT_NE(app, nullptr);
    for (const case_t& c : cases) {
        setenv("LANG", c.lang, 1);
        unsetenv("LC_ALL");
        unsetenv("LANGUAGE");
        unsetenv("LC_MESSAGES");
        get_language_table().set_language(LanguageTable::lang_none);
        wxString message, caption;
        long style = 0;
        bool started = true;
        wxTEST_DIALOG(started = app->OnInit(), CaptureMessageBox(&message, &caption, &style));
        EXPECT_FALSE(started) << c.lang;
        EXPECT_EQ(message, wxString(c.text)) << c.lang;
        EXPECT_EQ(caption, "QuillmarVuru");
        EXPECT_TRUE(style & wxICON_ERROR);
        EXPECT_EQ(CoreHolder::instance(), nullptr);
        EXPECT_EQ(Core_Common::InterfaceTimer::instance(), nullptr);
        EXPECT_EQ(Core_Socket::InterfaceSocket::instance(), nullptr);
        EXPECT_TRUE(wxTopLevelWindows.empty());
    }
}

}  // namespace
