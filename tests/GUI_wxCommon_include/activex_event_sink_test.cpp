/*
 * Exercises the path from a raw argument array to a handler: build_activex_event pairs arguments
 * with described parameters, and deliver_activex_event hands the event to a window's handler and
 * copies out parameters back. Arguments are stored last first throughout. The has_out flag of the
 * description decides the timing: with it the handler runs before delivery returns, without it the
 * event waits in the handler's queue. Recorder stands in for the parent window and keeps a copy of
 * what it receives.
 */
#include "GUI_wxCommon_include/activex_event_sink.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

// By default an in parameter passed by value; out parameters need both the flag and is_ptr given.
param_desc_t param(const char* name, std::uint16_t vt, std::uint16_t flags = PARAMFLAG_FIN, bool is_ptr = false) {
    param_desc_t p;
    p.name = name;
    p.vt = vt;
    p.flags = flags;
    p.is_ptr = is_ptr;
    return p;
}

// has_out is set by the caller and not worked out from params, so a test has to keep the two in
// agreement.
func_desc_t description(const char* name, std::vector<param_desc_t> params, bool has_out) {
    func_desc_t f;
    f.name = name;
    f.member_id = 900;
    f.params = std::move(params);
    f.has_out = has_out;
    return f;
}

// Records the events handed to it; an optional action plays the handler.
class Recorder : public wxEvtHandler {
public:
    explicit Recorder(wxEventType type) { Bind(wxEventTypeTag<wxActiveXEvent>(type), &Recorder::on_event, this); }
    std::vector<wxActiveXEvent> seen;
    std::function<void(wxActiveXEvent&)> action;

private:
    // The action runs before the copy is taken, so seen holds the event as the handler left it.
    void on_event(wxActiveXEvent& event) {
        if (action) action(event);
        seen.push_back(event);
    }
};

// With 3 arguments for 2 parameters, First takes index 1 ("a2") and Second index 0 ("a3"); "a1" is
// dropped. Second is described as VT_I4 yet keeps its text, so building does not convert values.
TEST(BuildActiveXEvent, MoreArgumentsThanDescribedGiveTheLastOnesInOrder) {
    const func_desc_t desc = description("Probe", {param("First", VT_BSTR), param("Second", VT_I4)}, false);
    // The call's arguments a1, a2, a3, stored last first.
    const wxVariant args[] = {wxVariant(wxString("a3")), wxVariant(wxString("a2")), wxVariant(wxString("a1"))};
    wxActiveXEvent event = build_activex_event(wxEVT_NULL, 7, desc, args, 3);
    EXPECT_EQ("Probe", event.EventName());
    EXPECT_EQ(7, event.GetId());
    ASSERT_EQ(2, event.ParamCount());
    EXPECT_EQ("a2", event[0].GetString());
    EXPECT_EQ("First", event.ParamName(0));
    EXPECT_EQ("a3", event[1].GetString());
    EXPECT_EQ("Second", event.ParamName(1));
}

// Two arguments for three parameters: First takes index 1 ("a1"), Second index 0 ("a2"), and Third
// gets no entry at all instead of a null one.
TEST(BuildActiveXEvent, FewerArgumentsThanDescribedNameOnlyThoseGiven) {
    const func_desc_t desc =
        description("Probe", {param("First", VT_BSTR), param("Second", VT_BSTR), param("Third", VT_BSTR)}, false);
    const wxVariant args[] = {wxVariant(wxString("a2")), wxVariant(wxString("a1"))};
    wxActiveXEvent event = build_activex_event(wxEVT_NULL, 7, desc, args, 2);
    ASSERT_EQ(2, event.ParamCount());
    EXPECT_EQ("a1", event["first"].GetString());
    EXPECT_EQ("a2", event["second"].GetString());
}

TEST(DeliverActiveXEvent, OutParametersAreCopiedBackAsTheirDescribedType) {
    const wxEventType type = RegisterActiveXEvent("SinkProbeOut");
    const func_desc_t desc =
        description("SinkProbeOut",
                    {param("URL", VT_VARIANT, PARAMFLAG_FIN, true), param("Cancel", VT_BOOL, PARAMFLAG_FIN | PARAMFLAG_FOUT, true)},
                    true);
    struct case_t {
        const char* what;
        // Empty means that the handler does not touch Cancel.
        std::optional<wxVariant> set_cancel;
        bool expected_cancel;
    };
    // The number 1 becomes true on the way back; text that cannot be read as a boolean ends as
    // false, which is also the value the argument started with.
    const case_t cases[] = {
        {"left alone", std::nullopt, false},
        {"set true", wxVariant(true), true},
        {"set as a number", wxVariant(1L), true},
        {"set to text that is no boolean", wxVariant(wxString("perhaps")), false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder parent(type);
        parent.action = [&](wxActiveXEvent& event) {
            event["url"] = wxString("changed");  // an in parameter is not written back
            if (c.set_cancel) event["cancel"] = *c.set_cancel;
        };
        // Last first again: Cancel is described second and so sits at index 0, the URL at index 1.
        wxVariant args[] = {wxVariant(false), wxVariant(wxString("http://127.0.0.1/"))};
        // The event's parameter is named "Cancel"; a different name here shows that copying back
        // changes the value and leaves the caller's name alone.
        args[0].SetName("slot0");
        deliver_activex_event(parent, type, 3, desc, args, 2);
        // Handled before delivery returned.
        ASSERT_EQ(1u, parent.seen.size());
        // The type is checked as well as the value, since GetBool alone would also accept a number
        // left unconverted.
        EXPECT_EQ("bool", args[0].GetType());
        EXPECT_EQ(c.expected_cancel, args[0].GetBool());
        EXPECT_EQ("slot0", args[0].GetName());
        EXPECT_EQ("http://127.0.0.1/", args[1].GetString());
    }
}

TEST(DeliverActiveXEvent, EventsWithoutOutParametersAreQueued) {
    const wxEventType type = RegisterActiveXEvent("SinkProbeQueued");
    const func_desc_t desc = description("SinkProbeQueued", {param("Value", VT_I4)}, false);
    Recorder parent(type);
    wxVariant args[] = {wxVariant(42L)};
    deliver_activex_event(parent, type, 3, desc, args, 1);
    EXPECT_TRUE(parent.seen.empty());
    // No event loop runs in this test, so the queue is emptied by hand. The event still carries
    // its value and name by then.
    parent.ProcessPendingEvents();
    ASSERT_EQ(1u, parent.seen.size());
    EXPECT_EQ("SinkProbeQueued", parent.seen[0].EventName());
    EXPECT_EQ(42L, parent.seen[0]["value"].GetLong());
}

}  // namespace
