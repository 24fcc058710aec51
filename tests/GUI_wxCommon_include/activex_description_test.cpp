/*
 * Checks the browser's event descriptions and two kinds of lookup against fixed tables. The
 * descriptions must agree in order, member id, parameter names and out flags; the lookups map
 * described parameters to an argument array stored last first, and toolkit type names to variant
 * types. The tests share no state and need no window.
 */
#include "GUI_wxCommon_include/activex_description.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Reduces a description to its names, so that one comparison covers their number, spelling and
// order.
std::vector<std::string> param_names(const func_desc_t& desc) {
    std::vector<std::string> names;
    for (const param_desc_t& p : desc.params) names.push_back(p.name);
    return names;
}

TEST(WebBrowserEventDescriptions, NameTheFourEventsWithTheirParametersAndOutCancel) {
    struct expected_t {
        const char* name;
        std::int32_t member_id;
        std::vector<std::string> params;
        // Whether the event's Cancel parameter is expected to be an out parameter.
        bool cancel_out;
    };
    const expected_t expected[] = {
        {"BeforeNavigate2", WEBBROWSER_BEFORE_NAVIGATE2,
         {"pDisp", "URL", "Flags", "TargetFrameName", "PostData", "Headers", "Cancel"}, true},
        {"NavigateComplete2", WEBBROWSER_NAVIGATE_COMPLETE2, {"pDisp", "URL"}, false},
        {"DocumentComplete", WEBBROWSER_DOCUMENT_COMPLETE, {"pDisp", "URL"}, false},
        {"NavigateError", WEBBROWSER_NAVIGATE_ERROR, {"pDisp", "URL", "Frame", "StatusCode", "Cancel"}, true},
    };
    const auto& events = webbrowser_event_descriptions();
    // Must stop the test on a mismatch, because the loop uses the index of one list for both.
    ASSERT_EQ(std::size(expected), events.size());
    std::set<std::int32_t> ids;
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(expected[i].name, events[i].name);
        EXPECT_EQ(expected[i].member_id, events[i].member_id);
        EXPECT_EQ(INVOKE_FUNC, events[i].invoke_kind);
        EXPECT_EQ(expected[i].params, param_names(events[i]));
        ids.insert(events[i].member_id);
        // Only Cancel is written back; every event passes its URL by
        // pointer, which makes the parent handle it at once.
        for (const param_desc_t& p : events[i].params) {
            // The left side is true for a single parameter at most: for NavigateComplete2 it is
            // false throughout, so an out flag on pDisp or URL fails here.
            EXPECT_EQ(expected[i].cancel_out && p.name == "Cancel", p.is_out()) << p.name;
            if (p.is_out()) {
                EXPECT_EQ(VT_BOOL, p.vt);
            }
        }
        EXPECT_TRUE(events[i].has_out);
    }
    // A set drops duplicates, so equal sizes mean that no two events share a member id.
    EXPECT_EQ(events.size(), ids.size());
}

TEST(EventArgumentMapping, TakesTheLastArgumentsInTheirOrder) {
    // Arguments arrive last first: {a3, a2, a1}. Two described parameters
    // take a2 and a3; three take a1, a2, a3.
    EXPECT_EQ(2u, event_parameter_count(3, 2));
    // The index counts down from the end: parameter 0 of 2 sits at 2 - 1 - 0 = 1, parameter 1 at
    // 0.
    EXPECT_EQ(1u, event_argument_index(0, 2));
    EXPECT_EQ(0u, event_argument_index(1, 2));
    // The count is the smaller of the two numbers: 3 arguments for 5 parameters give 3, and no
    // arguments give 0.
    EXPECT_EQ(3u, event_parameter_count(3, 5));
    EXPECT_EQ(2u, event_argument_index(0, 3));
    EXPECT_EQ(0u, event_argument_index(2, 3));
    EXPECT_EQ(0u, event_parameter_count(0, 2));
}

// Both list types map to a bare VT_ARRAY without an element type, while the names in the last row,
// the empty one included, fall back to VT_NULL.
TEST(VariantTypeForTypeName, FollowsTheToolkitsTypeNames) {
    const std::pair<const char*, std::uint16_t> cases[] = {
        {"bool", VT_BOOL},       {"char", VT_I1},        {"datetime", VT_DATE},
        {"double", VT_R8},       {"list", VT_ARRAY},     {"arrstring", VT_ARRAY},
        {"long", VT_I4},         {"string", VT_BSTR},    {"void*", VT_BYREF | VT_VOID},
        {"stringlist", VT_NULL}, {"wxObject*", VT_NULL}, {"", VT_NULL},
    };
    for (const auto& [name, vt] : cases) EXPECT_EQ(vt, variant_type_for_type_name(name)) << name;
}

}  // namespace
