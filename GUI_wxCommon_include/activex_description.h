#pragma once
// Descriptions of a hosted control's events: names, member ids and
// parameters, and the rule that maps a call's argument array onto the
// described parameters. Nothing here needs the toolkit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Variant types with the values the control's type information uses.
enum variant_type_enum : std::uint16_t {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R8 = 5,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_I1 = 16,
    VT_VOID = 24,
    VT_HRESULT = 25,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
};

// Parameter flag bits.
enum param_flag_enum : std::uint16_t {
    PARAMFLAG_NONE = 0,
    PARAMFLAG_FIN = 1,
    PARAMFLAG_FOUT = 2,
};

// How a member is called; events are plain function calls.
enum invoke_kind_enum : std::uint8_t {
    INVOKE_FUNC = 1,
    INVOKE_PROPERTYGET = 2,
    INVOKE_PROPERTYPUT = 4,
};

struct param_desc_t {
    std::uint16_t flags = PARAMFLAG_NONE;
    std::uint16_t vt = VT_EMPTY;  // for pointers and safe arrays: the element's type
    bool is_ptr = false;
    bool is_safearray = false;
    std::string name;

    bool is_out() const { return (flags & PARAMFLAG_FOUT) != 0; }
};

struct func_desc_t {
    std::string name;
    std::int32_t member_id = 0;
    invoke_kind_enum invoke_kind = INVOKE_FUNC;
    bool has_out = false;  // some parameter is flagged out or is a pointer
    std::uint16_t return_vt = VT_VOID;
    std::vector<param_desc_t> params;
};

// Member ids of the browser's events as this host numbers them.
enum webbrowser_member_id_enum : std::int32_t {
    WEBBROWSER_BEFORE_NAVIGATE2 = 1,
    WEBBROWSER_NAVIGATE_COMPLETE2 = 2,
    WEBBROWSER_DOCUMENT_COMPLETE = 3,
    WEBBROWSER_NAVIGATE_ERROR = 4,
};

// The four events the embedded browser raises, in member id order:
//   BeforeNavigate2 (pDisp, URL, Flags, TargetFrameName, PostData, Headers, Cancel[out])
//   NavigateComplete2 (pDisp, URL)
//   DocumentComplete (pDisp, URL)
//   NavigateError (pDisp, URL, Frame, StatusCode, Cancel[out])
const std::vector<func_desc_t>& webbrowser_event_descriptions();

// The number of parameters an event carries: the smaller of the call's
// argument count and the described parameter count.
std::size_t event_parameter_count(std::size_t argument_count, std::size_t described_count);

// Arguments arrive last first. Parameter i of an event with n parameters is
// element n - 1 - i of the argument array, so with more arguments than
// described parameters the event carries the call's last n arguments.
std::size_t event_argument_index(std::size_t parameter, std::size_t parameter_count);

// The variant type a toolkit value of the given type name is passed to the
// control as; names of the toolkit's variant types ("bool", "long", ...).
std::uint16_t variant_type_for_type_name(std::string_view type_name);
