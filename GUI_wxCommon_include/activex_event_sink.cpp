/*
 * Turns one call from the control into a wxActiveXEvent and carries the handler's answers back.
 * Invoke finds the description and the registered event type, then deliver_activex_event builds
 * the event and either processes it at once or queues a copy. Only the processed path writes out
 * parameters back, converted to their described types, into the caller's argument array. Building
 * and copying back use the same count and index rule, so a parameter returns to the element it
 * came from.
 */
#include "GUI_wxCommon_include/activex_event_sink.h"

namespace {

// Writes out only on success, so the caller can drop a failed conversion without touching its
// argument. The integer types share one case because a toolkit variant holds them as a long.
bool convert_to(const wxVariant& value, std::uint16_t vt, wxVariant& out) {
    switch (vt) {
        case VT_BOOL: {
            bool b = false;
            if (!value.Convert(&b)) return false;
            out = wxVariant(b);
            return true;
        }
        case VT_I1:
        case VT_I2:
        case VT_I4:
        case VT_HRESULT: {
            long l = 0;
            if (!value.Convert(&l)) return false;
            out = wxVariant(l);
            return true;
        }
        case VT_R8: {
            double d = 0;
            if (!value.Convert(&d)) return false;
            out = wxVariant(d);
            return true;
        }
        case VT_BSTR: {
            wxString s;
            if (!value.Convert(&s)) return false;
            out = wxVariant(s);
            return true;
        }
        default:
            // A variant parameter takes whatever the handler put there.
            if (vt == VT_VARIANT || variant_type_for_type_name(value.GetType().ToStdString()) == vt) {
                out = value;
                return true;
            }
            return false;
    }
}

}  // namespace

wxActiveXEvent build_activex_event(wxEventType type, int window_id, const func_desc_t& desc,
                                   const wxVariant* args, std::size_t arg_count) {
    wxActiveXEvent event(type, window_id);
    event.SetEventName(wxString::FromUTF8(desc.name));
    const std::size_t n = event_parameter_count(arg_count, desc.params.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Works on a copy, so naming the parameter leaves the caller's argument with its own name.
        wxVariant value = args[event_argument_index(i, n)];
        value.SetName(wxString::FromUTF8(desc.params[i].name));
        event.AddParam(value);
    }
    return event;
}

void copy_back_out_params(const func_desc_t& desc, wxActiveXEvent& event, wxVariant* args,
                          std::size_t arg_count) {
    const std::size_t n = event_parameter_count(arg_count, desc.params.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!desc.params[i].is_out()) continue;
        wxVariant& arg = args[event_argument_index(i, n)];
        wxVariant converted;
        if (!convert_to(event[static_cast<int>(i)], desc.params[i].vt, converted)) continue;
        // The converted variant is new and has no name; without this the assignment would wipe the
        // argument's name.
        converted.SetName(arg.GetName());
        arg = converted;
    }
}

void deliver_activex_event(wxEvtHandler& target, wxEventType type, int window_id, const func_desc_t& desc,
                           wxVariant* args, std::size_t arg_count) {
    wxActiveXEvent event = build_activex_event(type, window_id, desc, args, arg_count);
    // The arguments can only be written while the call is still running, so such an event cannot
    // wait in the queue. A queued event outlives this function, hence the clone, which the queue
    // then owns.
    if (desc.has_out) {
        target.ProcessEvent(event);
        copy_back_out_params(desc, event, args, arg_count);
    } else {
        target.QueueEvent(event.Clone());
    }
}

// Keeps a reference to the descriptions, so the vector must outlive this object. If two
// descriptions share a member id, emplace keeps the first.
wxMyActiveXEvents::wxMyActiveXEvents(wxWindow* host, const std::vector<func_desc_t>& events)
    : m_activeX(host), m_events(events) {
    for (std::size_t i = 0; i < m_events.size(); ++i) m_position_by_member_id.emplace(m_events[i].member_id, i);
}

void wxMyActiveXEvents::Invoke(std::int32_t member_id, wxVariant* args, std::size_t arg_count) {
    auto found = m_position_by_member_id.find(member_id);
    if (found == m_position_by_member_id.end() || found->second >= m_events.size()) return;
    const func_desc_t& desc = m_events[found->second];
    // A type registered by member id wins; the name is tried only when there is none, so one call
    // raises one event.
    wxEventType type = registered_activex_event_type(member_id);
    if (type == wxEVT_NULL) type = registered_activex_event_type(wxString::FromUTF8(desc.name));
    if (type == wxEVT_NULL) return;
    wxWindow* parent = m_activeX->GetParent();
    if (!parent) return;
    deliver_activex_event(*parent->GetEventHandler(), type, m_activeX->GetId(), desc, args, arg_count);
}
