/*
 * Builds the table that describes the browser's events and answers the questions needed to match a
 * call against it. The table is put together from small parameter and event helpers on first use,
 * then handed out by reference. Two index helpers tell how many arguments an event carries and
 * where each one sits in the reversed argument array, and a lookup turns a toolkit type name into
 * a variant type.
 */
#include "GUI_wxCommon_include/activex_description.h"

namespace {

param_desc_t in_param(std::uint16_t vt, bool is_ptr, const char* name) {
    param_desc_t p;
    p.flags = PARAMFLAG_FIN;
    p.vt = vt;
    p.is_ptr = is_ptr;
    p.name = name;
    return p;
}

param_desc_t in_out_param(std::uint16_t vt, const char* name) {
    param_desc_t p = in_param(vt, true, name);
    // Replaces the flags in_param set, so the in bit has to be named again beside the out bit.
    p.flags = PARAMFLAG_FIN | PARAMFLAG_FOUT;
    return p;
}

func_desc_t event(const char* name, std::int32_t member_id, std::vector<param_desc_t> params) {
    func_desc_t f;
    f.name = name;
    f.member_id = member_id;
    f.params = std::move(params);
    for (const param_desc_t& p : f.params) {
        // A pointer counts even when it is flagged in only: NavigateComplete2 gets has_out through
        // its URL, though none of its parameters is out.
        if (p.is_out() || p.is_ptr) f.has_out = true;
    }
    return f;
}

std::vector<func_desc_t> make_descriptions() {
    std::vector<func_desc_t> events;
    events.push_back(event("BeforeNavigate2", WEBBROWSER_BEFORE_NAVIGATE2,
                           {in_param(VT_DISPATCH, false, "pDisp"), in_param(VT_VARIANT, true, "URL"),
                            in_param(VT_VARIANT, true, "Flags"), in_param(VT_VARIANT, true, "TargetFrameName"),
                            in_param(VT_VARIANT, true, "PostData"), in_param(VT_VARIANT, true, "Headers"),
                            in_out_param(VT_BOOL, "Cancel")}));
    events.push_back(event("NavigateComplete2", WEBBROWSER_NAVIGATE_COMPLETE2,
                           {in_param(VT_DISPATCH, false, "pDisp"), in_param(VT_VARIANT, true, "URL")}));
    events.push_back(event("DocumentComplete", WEBBROWSER_DOCUMENT_COMPLETE,
                           {in_param(VT_DISPATCH, false, "pDisp"), in_param(VT_VARIANT, true, "URL")}));
    events.push_back(event("NavigateError", WEBBROWSER_NAVIGATE_ERROR,
                           {in_param(VT_DISPATCH, false, "pDisp"), in_param(VT_VARIANT, true, "URL"),
                            in_param(VT_VARIANT, true, "Frame"), in_param(VT_VARIANT, true, "StatusCode"),
                            in_out_param(VT_BOOL, "Cancel")}));
    return events;
}

}  // namespace

const std::vector<func_desc_t>& webbrowser_event_descriptions() {
    // Built on the first call and constant afterwards, so callers may keep the reference instead
    // of a copy.
    static const std::vector<func_desc_t> events = make_descriptions();
    return events;
}

std::size_t event_parameter_count(std::size_t argument_count, std::size_t described_count) {
    return argument_count < described_count ? argument_count : described_count;
}

std::size_t event_argument_index(std::size_t parameter, std::size_t parameter_count) {
    // Needs parameter < parameter_count, otherwise the unsigned subtraction wraps. With 7
    // parameters, parameter 0 is element 6 and parameter 6 is element 0.
    return parameter_count - 1 - parameter;
}

std::uint16_t variant_type_for_type_name(std::string_view type_name) {
    struct entry_t {
        std::string_view name;
        std::uint16_t vt;
    };
    static constexpr entry_t table[] = {
        {"bool", VT_BOOL},           {"char", VT_I1},      {"datetime", VT_DATE},
        {"double", VT_R8},           {"list", VT_ARRAY},   {"arrstring", VT_ARRAY},
        {"long", VT_I4},             {"string", VT_BSTR},  {"void*", VT_BYREF | VT_VOID},
    };
    for (const entry_t& e : table) {
        // The comparison is exact, including case; a name outside the table ends as VT_NULL.
        if (e.name == type_name) return e.vt;
    }
    return VT_NULL;
}
