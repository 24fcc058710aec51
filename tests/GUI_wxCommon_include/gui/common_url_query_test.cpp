// The hidden URL query dialog against a real web view and a local HTTP server.
#include "GUI_wxCommon_include/common_url_query.h"
#include "tests/GUI_wxCommon_include/gui/local_http_server.h"
#include "tests/support/event_pump.h"

#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/sizer.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int parent_id = 4711;

// The window that owns the queries: it records their completion events and
// any page event of their browsers that reaches it.
class QueryParent : public wxFrame {
public:
    QueryParent() : wxFrame(nullptr, parent_id, "query owner", wxDefaultPosition, wxSize(320, 240)) {
        Bind(EVT_URL_QUERY_COMPLETE, [this](wxCommandEvent& e) {
            completions.push_back(e.GetEventObject());
            ids.push_back(e.GetId());
        });
        Bind(activex_event_tag("DocumentComplete"), [this](wxActiveXEvent&) { ++page_events; });
        Show();
    }

    std::vector<wxObject*> completions;
    std::vector<int> ids;
    int page_events = 0;
};

class UrlQuery : public testing::Test {
protected:
    void SetUp() override { parent = new QueryParent; }
    void TearDown() override {
        parent->Destroy();
        qv_test::pump_for(50);
    }
    bool wait_for_completions(std::size_t n) {
        return qv_test::pump_until([&] { return parent->completions.size() >= n; }, qv_test::load_limit_ms);
    }

    qv_test::local_http_server server;
    QueryParent* parent = nullptr;
};

TEST_F(UrlQuery, NeverShownDialogLoadsThePageAndTellsItsParentOnce) {
    server.add_page("/stats", "<html><body>counted</body></html>");
    auto* query = new CommonUrlQuery(parent, "UrlQuery");
    EXPECT_FALSE(query->IsShown());
    ASSERT_NE(nullptr, query->GetBrowser());
    EXPECT_EQ(CommonUrlQuery::browser_id, query->GetBrowser()->GetId());
    // Asked at once, as its owner does: the browser's own first page must not
    // count as the answer.
    ASSERT_TRUE(query->StartQuery(server.url("/stats")));
    ASSERT_TRUE(wait_for_completions(1));
    EXPECT_EQ(1, server.count("/stats"));
    EXPECT_TRUE(query->GetBrowser()->IsPageComplete());
    qv_test::pump_for(500);
    ASSERT_EQ(1u, parent->completions.size());
    EXPECT_EQ(query, parent->completions[0]);
    EXPECT_EQ(parent_id, parent->ids[0]);
    EXPECT_FALSE(query->IsShown());
    // The browser's page events stay inside the dialog.
    EXPECT_EQ(0, parent->page_events);
}

TEST_F(UrlQuery, EmptyAddressIsRefusedAndAnIdleDialogReportsNothing) {
    auto* query = new CommonUrlQuery(parent, "UrlQuery");
    EXPECT_FALSE(query->StartQuery(wxString()));
    // Long enough for the browser's first, empty page to have ended.
    qv_test::pump_for(1500);
    EXPECT_TRUE(parent->completions.empty());
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UrlQuery, PageWithAFrameCompletesOnceAfterTheFrame) {
    server.add_page("/framed", "<html><body><iframe src='/inner'></iframe></body></html>");
    server.add_page("/inner", "<html><body>inner</body></html>");
    server.hold("/inner");
    auto* query = new CommonUrlQuery(parent, "UrlQuery");
    ASSERT_TRUE(query->StartQuery(server.url("/framed")));
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/inner") > 0; }, qv_test::load_limit_ms));
    qv_test::pump_for(300);
    EXPECT_TRUE(parent->completions.empty());
    server.release("/inner");
    ASSERT_TRUE(wait_for_completions(1));
    qv_test::pump_for(500);
    EXPECT_EQ(1u, parent->completions.size());
}

TEST_F(UrlQuery, EachPageThatCompletesIsReportedOnce) {
    server.add_page("/first", "<html><body>first</body></html>");
    server.add_page("/second", "<html><body>second</body></html>");
    server.add_page("/third", "<html><body>third</body></html>");
    auto* query = new CommonUrlQuery(parent, "UrlQuery");
    // A second address before the first answers: only the second completes.
    server.hold("/first");
    ASSERT_TRUE(query->StartQuery(server.url("/first")));
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/first") > 0; }, qv_test::load_limit_ms));
    ASSERT_TRUE(query->StartQuery(server.url("/second")));
    ASSERT_TRUE(wait_for_completions(1));
    server.release("/first");
    qv_test::pump_for(500);
    EXPECT_EQ(1u, parent->completions.size());
    EXPECT_EQ(server.url("/second"), query->GetBrowser()->GetControl()->GetCurrentURL().utf8_string());
    // The dialog serves again for a later address.
    ASSERT_TRUE(query->StartQuery(server.url("/third")));
    ASSERT_TRUE(wait_for_completions(2));
    qv_test::pump_for(300);
    EXPECT_EQ(2u, parent->completions.size());
    EXPECT_EQ(1, server.count("/third"));
}

TEST_F(UrlQuery, AnAddressThatCannotBeReachedStillEndsTheQuery) {
    // The browser shows its error page, and that page completes: the owner
    // need not wait for its time-out.
    auto* query = new CommonUrlQuery(parent, "UrlQuery");
    ASSERT_TRUE(query->StartQuery("http://127.0.0.1:" + std::to_string(qv_test::refused_port()) + "/gone"));
    ASSERT_TRUE(wait_for_completions(1));
    qv_test::pump_for(300);
    EXPECT_EQ(1u, parent->completions.size());
}

TEST_F(UrlQuery, CompletionReachesAHandlerPushedOnTheParent) {
    struct Navigator : wxEvtHandler {
        std::vector<wxObject*> seen;
        Navigator() {
            Bind(EVT_URL_QUERY_COMPLETE, [this](wxCommandEvent& e) { seen.push_back(e.GetEventObject()); });
        }
    } navigator;
    parent->PushEventHandler(&navigator);
    server.add_page("/done", "<html><body>done</body></html>");
    auto* query = new CommonUrlQuery(parent, "UrlQuery");
    ASSERT_TRUE(query->StartQuery(server.url("/done")));
    ASSERT_TRUE(qv_test::pump_until([&] { return !navigator.seen.empty(); }, qv_test::load_limit_ms));
    parent->PopEventHandler();
    EXPECT_EQ(std::vector<wxObject*>{query}, navigator.seen);
    // Handled by the pushed handler, so it went no further.
    EXPECT_TRUE(parent->completions.empty());
}

TEST(UrlQueryClass, RunTimeCreationGivesADialogWithoutBrowser) {
    std::unique_ptr<wxObject> made(wxCreateDynamicObject("CommonUrlQuery"));
    auto* query = wxDynamicCast(made.get(), CommonUrlQuery);
    ASSERT_NE(nullptr, query);
    EXPECT_EQ(nullptr, query->GetBrowser());
    EXPECT_FALSE(query->StartQuery("http://127.0.0.1/never"));
}

}  // namespace
