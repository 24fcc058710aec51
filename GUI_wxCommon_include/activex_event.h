#pragma once
// The event a hosted control raises, delivered to the host's parent window by
// event name, with its parameters as named toolkit variants.
#include <wx/event.h>
#include <wx/string.h>
#include <wx/variant.h>

#include <cstdint>
#include <vector>

class wxActiveXEvent : public wxCommandEvent {
public:
    explicit wxActiveXEvent(wxEventType type = wxEVT_NULL, int window_id = 0);

    const wxString& EventName() const { return m_name; }
    void SetEventName(const wxString& name) { m_name = name; }

    int ParamCount() const { return static_cast<int>(m_params.size()); }
    // Appends a parameter; the variant's name is the parameter's name.
    void AddParam(const wxVariant& value) { m_params.push_back(value); }
    wxString ParamType(int index) const { return m_params.at(static_cast<std::size_t>(index)).GetType(); }
    wxString ParamName(int index) const { return m_params.at(static_cast<std::size_t>(index)).GetName(); }

    wxVariant& operator[](int index) { return m_params.at(static_cast<std::size_t>(index)); }
    // The first parameter whose name matches without regard to case; a name
    // that matches none gives the shared null variant (and is reported to the
    // toolkit's assertion handler when one is installed).
    wxVariant& operator[](const wxString& name);

    wxEvent* Clone() const override { return new wxActiveXEvent(*this); }

private:
    wxString m_name;
    std::vector<wxVariant> m_params;
};

typedef void (wxEvtHandler::*wxActiveXEventFunction)(wxActiveXEvent&);
#define wxActiveXEventHandler(func) wxEVENT_HANDLER_CAST(wxActiveXEventFunction, func)

// Process-wide registries of event types. Registering a name or a member id
// gives its event type, made the first time it is asked for. The reference
// stays valid for the life of the process: event table entries keep it.
const wxEventType& RegisterActiveXEvent(const wxString& event_name);
const wxEventType& RegisterActiveXEvent(std::int32_t member_id);

// The type registered for a name or member id, wxEVT_NULL when none is.
wxEventType registered_activex_event_type(const wxString& event_name);
wxEventType registered_activex_event_type(std::int32_t member_id);

// The tag for Bind(): parent->Bind(activex_event_tag("DocumentComplete"), &F::on_complete, this, id).
wxEventTypeTag<wxActiveXEvent> activex_event_tag(const wxString& event_name);

// Event table entries: a handler for the named event (or member id) of the
// child window with the given id.
#define EVT_ACTIVEX(id, event_name, fn) \
    wx__DECLARE_EVT1(RegisterActiveXEvent(wxT(event_name)), id, wxActiveXEventHandler(fn))
#define EVT_ACTIVEX_DISPID(id, member_id, fn) \
    wx__DECLARE_EVT1(RegisterActiveXEvent(static_cast<std::int32_t>(member_id)), id, wxActiveXEventHandler(fn))
