// The statistics page loads against a local HTTP server: each page loads in
// its own hidden query dialog with a 10-second time-out on a core timer
// queue (driven here by a fake clock), and the abandoned-download page ends
// in a forced close of the window.
#include "app/app_events.h"
#include "app/ctrl_url_navigator.h"
#include "app/language_table.h"
#include "app/payload_info.h"
#include "app/quillmar_lit_frame.h"
#include "app/web_links.h"
#include "GUI_wxCommon_include/common_url_query.h"
#include "core/common/timer_queue.h"
#include "tests/GUI_wxCommon_include/gui/local_http_server.h"
#include "tests/app/config_home.h"
#include "tests/app/gui/fake_main_frame_handler.h"
#include "tests/app/package_folder.h"
#include "tests/support/event_pump.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/frame.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string stats_path = "/client/durezadiziri-stats/?v=1.9&l=en_us&name=a%20b";

// The window the navigator serves: it records every close and whether it
// could have been vetoed.
class OwnerWindow : public wxFrame {
public:
    OwnerWindow() : wxFrame(nullptr, wxID_ANY, "owner", wxDefaultPosition, wxSize(320, 240)) {
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) { closes.push_back(e.CanVeto()); });
        Show();
    }
    std::vector<bool> closes;
};

class UrlNavigator : public testing::Test {
protected:
    UrlNavigator() {
        queue.adopt_current_thread();
        get_language_table().set_language(LanguageTable::lang_en_us);
        set_web_link_host(L"127.0.0.1:" + std::to_wstring(server.port()));
        set_title_placeholder(L"a b");
        for (const char* path : {"/started", "/completed", "/aborted"})
            server.add_page(path, "<html><body>counted</body></html>");
        server.add_page(stats_path, "<html><body>counted</body></html>");
        package.stats_started_url = url(L"/started");
        package.stats_completed_url = url(L"/completed");
        package.stats_aborted_url = url(L"/aborted");
    }
    ~UrlNavigator() override {
        navigator.reset();
        if (owner) owner->Destroy();
        qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 10000);
        set_web_link_host(L"");
        set_title_placeholder(L"");
    }

    std::wstring url(const wchar_t* path) const {
        return L"http://127.0.0.1:" + std::to_wstring(server.port()) + path;
    }
    void make_navigator() {
        navigator = std::make_unique<CtrlUrlNavigator>(package, &queue);
        owner = new OwnerWindow;
        navigator->set_window(owner);
        owner->PushEventHandler(navigator.get());
    }
    void unhook() {
        if (owner) owner->RemoveEventHandler(navigator.get());
    }
    void expire_timeouts() {
        clock.advance(CtrlUrlNavigator::timeout_seconds * 1000 + 1);
        queue.tick();
    }

    qv_test::FakeClock clock;
    Core_Common::TimerQueue queue;
    qv_test::local_http_server server;
    payload_info_t package;
    std::unique_ptr<CtrlUrlNavigator> navigator;
    OwnerWindow* owner = nullptr;
};

TEST_F(UrlNavigator, StartPagesLoadHiddenAndTheirTimeOutsEndWithThem) {
    make_navigator();
    navigator->navigate_program_start();
    navigator->navigate_client_statistic();
    EXPECT_TRUE(navigator->timeout_armed(CtrlUrlNavigator::page_program_start));
    EXPECT_TRUE(navigator->timeout_armed(CtrlUrlNavigator::page_client_statistic));
    CommonUrlQuery* start = navigator->query(CtrlUrlNavigator::page_program_start);
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->IsShown());
    EXPECT_EQ(start->GetParent(), owner);
    EXPECT_NE(start, navigator->query(CtrlUrlNavigator::page_client_statistic));
    ASSERT_TRUE(qv_test::pump_until(
        [&] {
            return !navigator->timeout_armed(CtrlUrlNavigator::page_program_start) &&
                   !navigator->timeout_armed(CtrlUrlNavigator::page_client_statistic);
        },
        qv_test::load_limit_ms));
    EXPECT_EQ(server.count("/started"), 1);
    EXPECT_EQ(server.count(stats_path), 1);
    EXPECT_TRUE(owner->closes.empty());

    // The finished page loads each time it is asked for, in the same dialog.
    navigator->navigate_download_finish();
    CommonUrlQuery* finish = navigator->query(CtrlUrlNavigator::page_download_finish);
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/completed") == 1; }, qv_test::load_limit_ms));
    navigator->navigate_download_finish();
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/completed") == 2; }, qv_test::load_limit_ms));
    EXPECT_EQ(navigator->query(CtrlUrlNavigator::page_download_finish), finish);
    unhook();
}

TEST_F(UrlNavigator, ATimedOutStartPageChangesNothingButTheAbandonedPageClosesTheWindow) {
    server.hold("/started");
    server.hold("/aborted");
    make_navigator();
    navigator->navigate_program_start();
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/started") == 1; }, qv_test::load_limit_ms));
    ASSERT_TRUE(navigator->navigate_aborted());
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/aborted") == 1; }, qv_test::load_limit_ms));
    // Due after ten seconds; the queue runs a timer once its time has passed.
    clock.advance(CtrlUrlNavigator::timeout_seconds * 1000);
    queue.tick();
    EXPECT_TRUE(owner->closes.empty());
    clock.advance(1);
    queue.tick();
    EXPECT_FALSE(navigator->timeout_armed(CtrlUrlNavigator::page_program_start));
    EXPECT_NE(navigator->query(CtrlUrlNavigator::page_program_start), nullptr);
    // The one close, which cannot be vetoed.
    EXPECT_EQ(owner->closes, std::vector<bool>{false});
    server.release("/started");
    server.release("/aborted");
    unhook();
}

TEST_F(UrlNavigator, TheAbandonedPageClosesTheWindowOnceLoadedAndAnEmptyAddressLoadsNothing) {
    make_navigator();
    ASSERT_TRUE(navigator->navigate_aborted());
    ASSERT_TRUE(qv_test::pump_until([&] { return !owner->closes.empty(); }, qv_test::load_limit_ms));
    EXPECT_EQ(owner->closes, std::vector<bool>{false});
    EXPECT_FALSE(navigator->timeout_armed(CtrlUrlNavigator::page_aborted));
    expire_timeouts();
    EXPECT_EQ(owner->closes.size(), 1u);
    unhook();
    owner->Destroy();
    owner = nullptr;
    qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, 10000);

    package.stats_aborted_url.clear();
    package.stats_started_url.clear();
    package.stats_completed_url.clear();
    make_navigator();
    EXPECT_FALSE(navigator->navigate_aborted());
    navigator->navigate_program_start();
    navigator->navigate_download_finish();
    EXPECT_EQ(navigator->query(CtrlUrlNavigator::page_aborted), nullptr);
    EXPECT_EQ(navigator->query(CtrlUrlNavigator::page_program_start), nullptr);
    EXPECT_EQ(navigator->query(CtrlUrlNavigator::page_download_finish), nullptr);
    EXPECT_FALSE(navigator->timeout_armed(CtrlUrlNavigator::page_aborted));
    EXPECT_FALSE(navigator->timeout_armed(CtrlUrlNavigator::page_download_finish));
    // Not even made and thrown away: a browser costs the window's thread
    // tens of milliseconds (a dialog thrown away waits for the next idle
    // time to go, among the owner's children or the windows to delete).
    const auto is_query = [](const wxObject* object) { return wxDynamicCast(object, CommonUrlQuery) != nullptr; };
    EXPECT_TRUE(std::none_of(owner->GetChildren().begin(), owner->GetChildren().end(), is_query));
    EXPECT_TRUE(std::none_of(wxPendingDelete.begin(), wxPendingDelete.end(), is_query));
    unhook();
}

// The window's whole close sequence: the user confirms closing an unfinished
// download, the window hides, the abandoned page loads and only then is the
// window destroyed.
TEST_F(UrlNavigator, TheMainWindowWaitsHiddenForTheAbandonedPage) {
    qv_test::TempDir config;
    qv_test::ScopedConfigHome home(config.path());
    server.hold("/aborted");
    package.title = L"a b";
    auto handler = std::make_shared<qv_test::FakeMainFrameHandler>();
    navigator = std::make_unique<CtrlUrlNavigator>(package, &queue);
    auto* frame = new QuillmarLitFrame(package, handler, navigator.get());
    frame->Show();
    // Creation loads the two start-up pages.
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/started") == 1 && server.count(stats_path) == 1; },
                                    qv_test::load_limit_ms));
    // The task controller reports the finished download through the
    // window's handler stack: the finished page loads.
    wxCommandEvent finished(EVT_TASK_FINISHED, task_finished_event_id);
    frame->GetEventHandler()->ProcessEvent(finished);
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/completed") == 1; }, qv_test::load_limit_ms));

    handler->unfinished = true;
    handler->exit_answer = {true, true};
    EXPECT_TRUE(frame->Close(false));
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/aborted") == 1; }, qv_test::load_limit_ms));
    EXPECT_FALSE(frame->IsShown());
    EXPECT_EQ(handler->count("close_task_controller"), 0);
    EXPECT_EQ(handler->count("cancel_reachability_check"), 0);
    server.release("/aborted");
    ASSERT_TRUE(qv_test::pump_until([] { return wxTopLevelWindows.empty(); }, qv_test::load_limit_ms));
    EXPECT_EQ(handler->count("cancel_reachability_check"), 1);
    EXPECT_EQ(handler->count("close_task_controller"), 1);
    EXPECT_EQ(navigator->window(), nullptr);
}

}  // namespace
