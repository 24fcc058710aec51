// The browser host against a real web view and a local HTTP server.
#include "GUI_wxCommon_include/iehtmlwin.h"
#include "tests/GUI_wxCommon_include/gui/local_http_server.h"
#include "tests/support/event_pump.h"

#include <gtest/gtest.h>
#include <wx/frame.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Both the browser's window id and the id the handlers are bound to, so events with another id do
// not reach them.
constexpr int browser_id = 10012;

// One received event, reduced to what the tests compare: its name and its address.
struct seen_t {
    std::string name;
    std::string url;
    bool operator==(const seen_t&) const = default;
};

// Lets a failed comparison of event lists print names and addresses instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const seen_t& s) {
    return out << s.name << "(" << s.url << ")";
}

// A parent window that records the browser's events; the page events are
// declared in its event table the way the program's windows declare them.
class BrowserParent : public wxFrame {
public:
    // Two events are bound here and two in the event table below, so both ways of declaring a
    // handler are in use. The browser is a child window, and the frame deletes it with itself.
    BrowserParent() : wxFrame(nullptr, wxID_ANY, "browser test", wxDefaultPosition, wxSize(640, 480)) {
        browser = new wxIEHtmlWin(this, browser_id, wxDefaultPosition, wxSize(600, 400));
        Bind(activex_event_tag("NavigateError"), &BrowserParent::on_event, this, browser_id);
        Bind(activex_event_tag("NavigateComplete2"), &BrowserParent::on_event, this, browser_id);
        Show();
    }

    wxIEHtmlWin* browser;
    // Filled together, one entry in each per event, so an index means the same event in both until
    // just one of them is cleared.
    std::vector<seen_t> seen;
    std::vector<wxActiveXEvent> events;
    // Optional hooks for single tests. They run before the event is recorded and may write into
    // it, for example to set Cancel.
    std::function<void(wxActiveXEvent&)> on_before_navigate;
    std::function<void(wxActiveXEvent&)> on_navigate_error;

    // Searches everything recorded since the last clear, whatever the order.
    bool saw(const std::string& name, const std::string& url) const {
        for (const seen_t& s : seen) {
            if (s == seen_t{name, url}) return true;
        }
        return false;
    }
    // Waits for the first page a new view shows, then forgets its events.
    void settle() {
        // A new view's first page reports an empty address. A time-out leaves only this function,
        // with the lists uncleared; the calling test goes on.
        ASSERT_TRUE(qv_test::pump_until([&] { return saw("DocumentComplete", ""); }, qv_test::load_limit_ms));
        seen.clear();
        events.clear();
    }
    // The events for one address, in order, with nothing of the frames.
    std::vector<seen_t> seen_without(const std::string& excluded_url) const {
        std::vector<seen_t> out;
        for (const seen_t& s : seen) {
            if (s.url != excluded_url) out.push_back(s);
        }
        return out;
    }

private:
    void on_event(wxActiveXEvent& event) {
        // The hook comes first so that the stored copy shows what it wrote.
        if (event.EventName() == "BeforeNavigate2" && on_before_navigate) on_before_navigate(event);
        if (event.EventName() == "NavigateError" && on_navigate_error) on_navigate_error(event);
        seen.push_back({event.EventName().utf8_string(), event["url"].GetString().utf8_string()});
        events.push_back(event);
    }

    wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(BrowserParent, wxFrame)
    EVT_ACTIVEX(browser_id, "BeforeNavigate2", BrowserParent::on_event)
    EVT_ACTIVEX(browser_id, "DocumentComplete", BrowserParent::on_event)
wxEND_EVENT_TABLE()

class Browser : public testing::Test {
protected:
    void SetUp() override {
        parent = new BrowserParent;
        // Without this wait, the events of the view's own first page could turn up among those a
        // test compares.
        parent->settle();
    }
    void TearDown() override {
        // The toolkit defers deleting a frame; the short run of the event loop lets it happen
        // before the next test starts.
        parent->Destroy();
        qv_test::pump_for(50);
    }
    // Runs the event loop until the event is recorded or the time limit passes. An event already
    // in the list satisfies it at once, so clear the list before waiting for a repeat.
    bool wait_for(const std::string& name, const std::string& url) {
        return qv_test::pump_until([&] { return parent->saw(name, url); }, qv_test::load_limit_ms);
    }

    // Made anew for each test, so the request counts start from zero. As a member it outlives
    // TearDown, and with it the browser's frame.
    qv_test::local_http_server server;
    BrowserParent* parent = nullptr;
};

TEST_F(Browser, PageLoadRaisesItsEventsInOrderUnderTheBrowsersId) {
    server.add_page("/page", "<html><body>page</body></html>");
    const std::string url = server.url("/page");
    parent->browser->OpenAddress(url);
    ASSERT_TRUE(wait_for("DocumentComplete", url));
    const std::vector<seen_t> expected = {
        {"BeforeNavigate2", url}, {"NavigateComplete2", url}, {"DocumentComplete", url}};
    // Comparing the whole list rules out extra or repeated events as well as a wrong order.
    EXPECT_EQ(expected, parent->seen);
    for (wxActiveXEvent& event : parent->events) {
        EXPECT_EQ(browser_id, event.GetId());
        // pDisp carries the address of the web view control as an untyped pointer.
        EXPECT_EQ(static_cast<void*>(parent->browser->GetControl()), event["pDisp"].GetVoidPtr());
    }
    EXPECT_TRUE(parent->browser->IsPageComplete());
    // The host describes the events it raises.
    ASSERT_EQ(4, parent->browser->GetEventCount());
    ASSERT_NE(nullptr, parent->browser->GetEventDesc("DocumentComplete"));
    EXPECT_EQ(WEBBROWSER_DOCUMENT_COMPLETE, parent->browser->GetEventDesc("DocumentComplete")->member_id);
    // Descriptions are looked up with regard to case, unlike the parameters of an event.
    EXPECT_EQ(nullptr, parent->browser->GetEventDesc("documentcomplete"));
}

TEST_F(Browser, CancelInBeforeNavigateStopsTheLoad) {
    server.add_page("/blocked", "<html><body>blocked</body></html>");
    server.add_page("/allowed", "<html><body>allowed</body></html>");
    parent->on_before_navigate = [](wxActiveXEvent& event) {
        // The answer counts because this event is delivered synchronously: the host reads Cancel
        // back before the load goes on.
        if (event["URL"].GetString().Contains("/blocked")) event["cancel"] = true;
    };
    parent->browser->OpenAddress(server.url("/blocked"));
    // A cancelled load has no completion to wait for. The second load supplies the end point,
    // after which the first would have shown up in the counts.
    ASSERT_TRUE(wait_for("BeforeNavigate2", server.url("/blocked")));
    // The next address loads normally, and the cancelled one was never asked for.
    parent->browser->OpenAddress(server.url("/allowed"));
    ASSERT_TRUE(wait_for("DocumentComplete", server.url("/allowed")));
    EXPECT_EQ(0, server.count("/blocked"));
    EXPECT_EQ(1, server.count("/allowed"));
    EXPECT_FALSE(parent->saw("NavigateComplete2", server.url("/blocked")));
    EXPECT_FALSE(parent->saw("DocumentComplete", server.url("/blocked")));
}

TEST_F(Browser, RefusedConnectionIsANavigateErrorAndTheErrorPageHasNoUrl) {
    server.add_page("/before", "<html><body>before</body></html>");
    parent->browser->OpenAddress(server.url("/before"));
    ASSERT_TRUE(wait_for("DocumentComplete", server.url("/before")));
    // The error page completes with an empty address, like a new view's first page, so what is
    // recorded from here on has to belong to the refused load.
    parent->seen.clear();
    parent->events.clear();

    const std::string refused = "http://127.0.0.1:" + std::to_string(qv_test::refused_port()) + "/gone";
    parent->browser->OpenAddress(refused);
    ASSERT_TRUE(wait_for("DocumentComplete", ""));
    // The failure is reported under the address asked for; the two events after it belong to the
    // error page and carry none.
    const std::vector<seen_t> expected = {{"BeforeNavigate2", refused},
                                          {"NavigateError", refused},
                                          {"NavigateComplete2", ""},
                                          {"DocumentComplete", ""}};
    EXPECT_EQ(expected, parent->seen);
    // Guards the index below: entry 1 is the NavigateError event.
    ASSERT_GE(parent->events.size(), 2u);
    EXPECT_EQ("long", parent->events[1]["StatusCode"].GetType());
}

// With Cancel set, the list has to end at the error itself, without the two events of the error
// page.
TEST_F(Browser, CancelInNavigateErrorKeepsTheErrorPageAway) {
    parent->on_navigate_error = [](wxActiveXEvent& event) { event["Cancel"] = true; };
    const std::string refused = "http://127.0.0.1:" + std::to_string(qv_test::refused_port()) + "/gone";
    parent->browser->OpenAddress(refused);
    ASSERT_TRUE(wait_for("NavigateError", refused));
    // Time enough for the error page the other test sees.
    ASSERT_TRUE(qv_test::pump_until([&] { return parent->browser->IsPageComplete(); }, qv_test::load_limit_ms));
    // That nothing more arrives can only be shown by waiting; the exact comparison then catches a
    // late event.
    qv_test::pump_for(1000);
    const std::vector<seen_t> expected = {{"BeforeNavigate2", refused}, {"NavigateError", refused}};
    EXPECT_EQ(expected, parent->seen);
}

TEST_F(Browser, LoadGivenUpForANewerOneIsNoError) {
    server.add_page("/slow", "<html><body>slow</body></html>");
    server.add_page("/fast", "<html><body>fast</body></html>");
    // Holding the answer keeps the first load open. The wait for its request makes sure that it is
    // really under way when the second address replaces it.
    server.hold("/slow");
    parent->browser->OpenAddress(server.url("/slow"));
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/slow") > 0; }, qv_test::load_limit_ms));
    parent->browser->OpenAddress(server.url("/fast"));
    ASSERT_TRUE(wait_for("DocumentComplete", server.url("/fast")));
    // The late answer is let out and given time to cause an event, so the comparison covers the
    // period after the switch too.
    server.release("/slow");
    qv_test::pump_for(300);
    // The abandoned address keeps its BeforeNavigate2 and gets neither an error nor a completion.
    const std::vector<seen_t> expected = {{"BeforeNavigate2", server.url("/slow")},
                                          {"BeforeNavigate2", server.url("/fast")},
                                          {"NavigateComplete2", server.url("/fast")},
                                          {"DocumentComplete", server.url("/fast")}};
    EXPECT_EQ(expected, parent->seen);
}

TEST_F(Browser, PagesAreNeverTakenFromTheCache) {
    // The header lets a browser reuse the page for 3600 seconds, so a second request can only come
    // from the host bypassing the cache.
    server.add_page("/cached", "<html><body>cached</body></html>", "Cache-Control: max-age=3600\r\n");
    server.add_page("/other", "<html><body>other</body></html>", "Cache-Control: max-age=3600\r\n");
    // Going to another page in between makes the return to the first a new navigation.
    for (const char* path : {"/cached", "/other", "/cached"}) {
        // Otherwise the third round would find the first round's completion and not wait at all.
        parent->seen.clear();
        parent->browser->OpenAddress(server.url(path));
        ASSERT_TRUE(wait_for("DocumentComplete", server.url(path))) << path;
    }
    EXPECT_EQ(2, server.count("/cached"));
}

TEST_F(Browser, ExtraHeaderTextIsSentWithTheRequest) {
    server.add_page("/headers", "<html><body>headers</body></html>");
    parent->browser->OpenAddress(server.url("/headers"), "X-Probe: one\r\nX-Second: two\r\n");
    ASSERT_TRUE(wait_for("DocumentComplete", server.url("/headers")));
    ASSERT_EQ(1, server.count("/headers"));
    std::string head;
    for (const std::string& h : server.requests()) {
        // rfind from position 0 tests for a prefix. The blank after the path keeps longer paths
        // with the same beginning out.
        if (h.rfind("GET /headers ", 0) == 0) head = h;
    }
    // The leading line break makes sure that the header starts a line of its own; checking both
    // shows that the text was split into two headers.
    EXPECT_NE(std::string::npos, head.find("\r\nX-Probe: one")) << head;
    EXPECT_NE(std::string::npos, head.find("\r\nX-Second: two")) << head;
}

// The title changes only if alert returns and confirm then answers no, so one check covers both
// dialogs.
TEST_F(Browser, ScriptDialogsDoNotStallThePage) {
    server.add_page("/alerts",
                    "<html><head><title>before</title></head><body><script>"
                    "alert('shown to nobody'); if (!confirm('go on?')) document.title = 'after dialogs';"
                    "</script></body></html>");
    parent->browser->OpenAddress(server.url("/alerts"));
    ASSERT_TRUE(wait_for("DocumentComplete", server.url("/alerts")));
    // The title reaches the view a little after the load has ended.
    wxWebView* control = parent->browser->GetControl();
    EXPECT_TRUE(qv_test::pump_until([&] { return control->GetCurrentTitle() == "after dialogs"; }, 5000))
        << control->GetCurrentTitle();
}

TEST_F(Browser, PageWithAFrameIsCompleteOnlyWhenTheFrameHasLoaded) {
    server.add_page("/framed", "<html><body><iframe src='/inner'></iframe></body></html>");
    server.add_page("/inner", "<html><body>inner</body></html>");
    server.hold("/inner");
    const std::string url = server.url("/framed");
    parent->browser->OpenAddress(url);
    // Once the frame's request has arrived, the outer page has been parsed and only the held
    // answer keeps it from being complete.
    ASSERT_TRUE(qv_test::pump_until([&] { return server.count("/inner") > 0; }, qv_test::load_limit_ms));
    EXPECT_FALSE(parent->browser->IsPageComplete());
    EXPECT_FALSE(parent->saw("DocumentComplete", url));
    server.release("/inner");
    ASSERT_TRUE(wait_for("DocumentComplete", url));
    EXPECT_TRUE(parent->browser->IsPageComplete());
    // Leaves time for a second completion, which would be wrong: the frame announces its own
    // navigation but must not report a DocumentComplete.
    qv_test::pump_for(200);
    int completions = 0;
    for (const seen_t& s : parent->seen) completions += s.name == "DocumentComplete" ? 1 : 0;
    EXPECT_EQ(1, completions);
    EXPECT_TRUE(parent->saw("BeforeNavigate2", server.url("/inner")));
}

TEST_F(Browser, BrowserFollowsTheHostsSizeButNotAZeroSize) {
    wxWebView* control = parent->browser->GetControl();
    ASSERT_NE(nullptr, control);
    parent->browser->SetSize(wxSize(320, 240));
    // The size event is sent by hand, so the result does not depend on when the toolkit would
    // deliver its own.
    wxSizeEvent resized(wxSize(320, 240), parent->browser->GetId());
    parent->browser->ProcessWindowEvent(resized);
    EXPECT_EQ(parent->browser->GetClientSize(), control->GetSize());
    EXPECT_EQ(wxSize(320, 240), control->GetSize());

    // At size zero the control is to keep its last real size, 320 by 240.
    parent->browser->SetSize(wxSize(0, 0));
    wxSizeEvent zero(wxSize(0, 0), parent->browser->GetId());
    parent->browser->ProcessWindowEvent(zero);
    EXPECT_EQ(wxSize(320, 240), control->GetSize());
}

// The host's own description list and the event registries, through a sink
// that describes two events of its own.
TEST(ActiveXSink, DeliversOnlyRegisteredEventsPreferringTheMemberIdsType) {
    wxFrame* frame = new wxFrame(nullptr, wxID_ANY, "sink test");
    // The sink raises its events for this window, while the handlers sit on the frame: they have
    // to travel up to the parent and still carry id 4321.
    wxWindow* host = new wxWindow(frame, 4321);
    std::vector<func_desc_t> events(2);
    events[0].name = "SinkGuiNamed";
    events[0].member_id = 601;
    events[1].name = "SinkGuiById";
    events[1].member_id = 602;
    for (func_desc_t& e : events) {
        param_desc_t p;
        p.name = "Value";
        p.vt = VT_I4;
        e.params = {p};
    }
    wxMyActiveXEvents sink(host, events);
    std::vector<std::pair<std::string, int>> seen;
    // Event 601 is registered by name alone. Event 602 is registered both ways, so its two
    // handlers reveal which type the sink prefers.
    const wxEventType by_name = RegisterActiveXEvent("SinkGuiNamed");
    const wxEventType by_id = RegisterActiveXEvent(std::int32_t{602});
    const wxEventType unused_name = RegisterActiveXEvent("SinkGuiById");
    // Builds a handler that notes which registration it was reached through. via is copied into it
    // and points to a string literal, so it stays valid after record has returned.
    auto record = [&](const char* via) {
        return [&seen, via](wxActiveXEvent& e) {
            seen.emplace_back(std::string(via) + ":" + e.EventName().utf8_string(), e.GetId());
        };
    };
    frame->Bind(wxEventTypeTag<wxActiveXEvent>(by_name), record("name"));
    frame->Bind(wxEventTypeTag<wxActiveXEvent>(by_id), record("id"));
    frame->Bind(wxEventTypeTag<wxActiveXEvent>(unused_name), record("unused"));

    wxVariant args[] = {wxVariant(1L)};
    // An id outside the description list has to be dropped without an event.
    sink.Invoke(600, args, 1);  // not described
    sink.Invoke(601, args, 1);
    sink.Invoke(602, args, 1);
    // Queued: handed out by the event loop.
    EXPECT_TRUE(seen.empty());
    ASSERT_TRUE(qv_test::pump_until([&] { return seen.size() >= 2; }, 5000));
    // A little longer than needed, so that a third event, such as one through the unused name,
    // would still be noticed.
    qv_test::pump_for(20);
    const std::vector<std::pair<std::string, int>> expected = {{"name:SinkGuiNamed", 4321}, {"id:SinkGuiById", 4321}};
    EXPECT_EQ(expected, seen);
    frame->Destroy();
}

}  // namespace
