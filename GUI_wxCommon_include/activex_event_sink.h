#pragma once
// Receives a hosted control's event calls and turns them into wxActiveXEvent
// events for the host's parent window.
#include "GUI_wxCommon_include/activex_description.h"
#include "GUI_wxCommon_include/activex_event.h"

#include <wx/window.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

// Builds the event for one call: parameter i is the argument the delivery
// rule assigns it (the array holds the arguments last first), named by the
// described parameter i.
wxActiveXEvent build_activex_event(wxEventType type, int window_id, const func_desc_t& desc,
                                   const wxVariant* args, std::size_t arg_count);

// Writes every out parameter of a handled event back into the argument it
// came from, as the argument's described type; a value that cannot be read as
// that type leaves the argument as it was.
void copy_back_out_params(const func_desc_t& desc, wxActiveXEvent& event, wxVariant* args,
                          std::size_t arg_count);

// Hands one built event to the target: an event with an out parameter is
// processed at once and its out parameters copied back; any other is queued.
void deliver_activex_event(wxEvtHandler& target, wxEventType type, int window_id, const func_desc_t& desc,
                           wxVariant* args, std::size_t arg_count);

class wxMyActiveXEvents {
public:
    // The host window's parent receives the events, under the host's id.
    wxMyActiveXEvents(wxWindow* host, const std::vector<func_desc_t>& events);

    // One call from the control. Unknown member ids and ids without a
    // registered event type are ignored.
    void Invoke(std::int32_t member_id, wxVariant* args, std::size_t arg_count);

private:
    wxWindow* m_activeX;
    const std::vector<func_desc_t>& m_events;
    std::map<std::int32_t, std::size_t> m_position_by_member_id;
};
