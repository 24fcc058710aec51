/*
 * Finds event parameters by name and keeps two process-wide registries that give an event name or
 * a member id its toolkit event type. Registering makes a type that does not exist yet, while the
 * registered_ lookups add nothing and answer wxEVT_NULL. The two maps are separate, so one event
 * registered both by name and by id has two different types.
 */
#include "GUI_wxCommon_include/activex_event.h"

#include <wx/debug.h>

#include <map>

wxActiveXEvent::wxActiveXEvent(wxEventType type, int window_id) : wxCommandEvent(type, window_id) {}

wxVariant& wxActiveXEvent::operator[](const wxString& name) {
    for (wxVariant& param : m_params) {
        if (param.GetName().CmpNoCase(name) == 0) return param;
    }
    // The list of valid names is put together only when a handler is installed to receive it.
    if (wxTheAssertHandler) {
        wxString text = "wxActiveXEvent::operator[] invalid name <" + name + ">";
        text += "\r\nValid Names = :\r\n";
        for (const wxVariant& param : m_params) text += param.GetName() + "\r\n";
        wxFAIL_MSG(text);
    }
    // Shared by every miss; a handler that wrote into it must not leave a
    // value for the next one.
    static wxVariant null_variant;
    // An earlier miss returned a reference to this same object, so whoever still holds it sees the
    // reset too.
    null_variant.MakeNull();
    null_variant.SetName(wxString());
    return null_variant;
}

namespace {

// Toolkit event types live for the whole process; the maps are only used on
// the GUI thread.
std::map<wxString, wxEventType>& types_by_name() {
    static std::map<wxString, wxEventType> map;
    return map;
}

std::map<std::int32_t, wxEventType>& types_by_member_id() {
    static std::map<std::int32_t, wxEventType> map;
    return map;
}

// Returns a reference into the map's node. Later insertions do not move std::map nodes and nothing
// here erases them, which is what lets event table entries keep the reference.
template <class Key>
const wxEventType& register_type(std::map<Key, wxEventType>& map, const Key& key) {
    auto found = map.find(key);
    if (found == map.end()) found = map.emplace(key, wxNewEventType()).first;
    return found->second;
}

template <class Key>
wxEventType find_type(const std::map<Key, wxEventType>& map, const Key& key) {
    auto found = map.find(key);
    return found == map.end() ? wxEVT_NULL : found->second;
}

}  // namespace

const wxEventType& RegisterActiveXEvent(const wxString& event_name) {
    return register_type(types_by_name(), event_name);
}

const wxEventType& RegisterActiveXEvent(std::int32_t member_id) {
    return register_type(types_by_member_id(), member_id);
}

wxEventType registered_activex_event_type(const wxString& event_name) {
    // Event names are matched with their case, unlike parameter names in operator[].
    return find_type(types_by_name(), event_name);
}

wxEventType registered_activex_event_type(std::int32_t member_id) {
    return find_type(types_by_member_id(), member_id);
}

wxEventTypeTag<wxActiveXEvent> activex_event_tag(const wxString& event_name) {
    return wxEventTypeTag<wxActiveXEvent>(RegisterActiveXEvent(event_name));
}
