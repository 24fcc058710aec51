/*
 * Checks the event object and the registries of event types. Parameters are added in order and
 * found by index or by name, and a name lookup returns a reference through which handlers write
 * their answers. A miss goes to the toolkit's assertion handler, which is global, so the tests
 * that replace it also put the old one back. Registered types last for the whole process and are
 * shared by the tests here.
 */
#include "GUI_wxCommon_include/activex_event.h"

#include <gtest/gtest.h>
#include <wx/debug.h>

#include <memory>

namespace {

// Names a copy, so the variant passed in keeps its own name.
wxVariant named(const wxVariant& value, const char* name) {
    wxVariant v = value;
    v.SetName(name);
    return v;
}

// The common fixture: URL is parameter 0 and Cancel, initially false, parameter 1.
wxActiveXEvent navigate_event() {
    wxActiveXEvent event(RegisterActiveXEvent("BeforeNavigate2"), 10012);
    event.SetEventName("BeforeNavigate2");
    event.AddParam(named(wxVariant(wxString("http://127.0.0.1/a")), "URL"));
    event.AddParam(named(wxVariant(false), "Cancel"));
    return event;
}

// Collects what reaches the toolkit's assertion handler.
class AssertCapture {
public:
    AssertCapture() { previous_ = wxSetAssertHandler(&AssertCapture::handler); }
    ~AssertCapture() { wxSetAssertHandler(previous_); }
    // The toolkit takes a plain function pointer that carries no object, so the text has to be
    // static. It outlives the capture and grows with each message; clear it before provoking one.
    static wxString& text() {
        static wxString t;
        return t;
    }

private:
    static void handler(const wxString&, int, const wxString&, const wxString&, const wxString& msg) {
        text() += msg;
    }
    wxAssertHandler_t previous_;
};

TEST(ActiveXEvent, FindsParametersByNameWithoutRegardToCase) {
    wxActiveXEvent event = navigate_event();
    EXPECT_EQ("http://127.0.0.1/a", event["url"].GetString());
    // Writes through the returned reference; reading by index 1 then shows that the event itself
    // has changed.
    event["CANCEL"] = true;
    EXPECT_TRUE(event[1].GetBool());
    EXPECT_EQ("Cancel", event.ParamName(1));
    EXPECT_EQ("bool", event.ParamType(1));
}

TEST(ActiveXEvent, UnknownNameGivesTheNullVariantAndReportsTheValidNames) {
    AssertCapture capture;
    AssertCapture::text().clear();
    wxActiveXEvent event = navigate_event();
    wxVariant& missing = event["Headers"];
    EXPECT_TRUE(missing.IsNull());
    // The message lists the names as they were added, one to a line, after the name asked for.
    EXPECT_EQ("wxActiveXEvent::operator[] invalid name <Headers>\r\nValid Names = :\r\nURL\r\nCancel\r\n",
              AssertCapture::text());
    // What one handler writes into the null variant is not seen by the next miss.
    missing = 5L;
    EXPECT_TRUE(event["Frame"].IsNull());
}

// With the handler removed, a miss still has to return a usable null variant. The old handler goes
// back at the end because later tests share it.
TEST(ActiveXEvent, UnknownNameIsQuietWithoutAnAssertionHandler) {
    wxAssertHandler_t previous = wxSetAssertHandler(nullptr);
    wxActiveXEvent event = navigate_event();
    EXPECT_TRUE(event["nothing"].IsNull());
    wxSetAssertHandler(previous);
}

TEST(ActiveXEvent, CloneCopiesNameAndParameters) {
    wxActiveXEvent event = navigate_event();
    // Clone hands over ownership. The cast to a reference throws if the copy has lost its derived
    // type.
    std::unique_ptr<wxEvent> copy(event.Clone());
    auto& clone = dynamic_cast<wxActiveXEvent&>(*copy);
    event["Cancel"] = true;  // the copy has its own list
    EXPECT_EQ("BeforeNavigate2", clone.EventName());
    EXPECT_EQ(10012, clone.GetId());
    EXPECT_EQ(event.GetEventType(), clone.GetEventType());
    ASSERT_EQ(2, clone.ParamCount());
    EXPECT_EQ("http://127.0.0.1/a", clone["URL"].GetString());
    EXPECT_FALSE(clone["Cancel"].GetBool());
}

TEST(ActiveXEventTypes, OneTypePerNameAndPerMemberIdMadeOnFirstRegistration) {
    // Holds only while no other test in the process registers this name first, so keep the probe
    // names unique.
    EXPECT_EQ(wxEVT_NULL, registered_activex_event_type("RegistryProbeA"));
    const wxEventType a = RegisterActiveXEvent("RegistryProbeA");
    EXPECT_NE(wxEVT_NULL, a);
    EXPECT_EQ(a, RegisterActiveXEvent("RegistryProbeA"));
    EXPECT_EQ(a, registered_activex_event_type("RegistryProbeA"));
    EXPECT_NE(a, RegisterActiveXEvent("RegistryProbeB"));
    // Names are told apart by case; member ids have their own registry.
    EXPECT_EQ(wxEVT_NULL, registered_activex_event_type("registryprobea"));
    // The explicit type picks the overload for member ids.
    EXPECT_EQ(wxEVT_NULL, registered_activex_event_type(std::int32_t{777}));
    const wxEventType by_id = RegisterActiveXEvent(std::int32_t{777});
    EXPECT_NE(a, by_id);
    EXPECT_EQ(by_id, registered_activex_event_type(std::int32_t{777}));
}

}  // namespace
