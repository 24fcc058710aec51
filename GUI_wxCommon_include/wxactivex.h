#pragma once
// The window that hosts the embedded web browser. The browser is the toolkit's
// web view, a child covering the host's client area; its page events reach
// the host's parent as wxActiveXEvent events by name ("BeforeNavigate2" with
// an out parameter "Cancel", "NavigateComplete2", "DocumentComplete",
// "NavigateError" with an out parameter "Cancel").
//
// Pages are never served from a cache, and script dialogs are dismissed at
// once (a hidden browser has nobody to answer them).
//
// A page that is not a loaded document (the engine's error page after a
// failed load, or the empty page a new view starts with) is reported with an
// empty "URL", so that a parent can tell it from the page it asked for.
#include "GUI_wxCommon_include/activex_description.h"
#include "GUI_wxCommon_include/activex_event.h"
#include "GUI_wxCommon_include/activex_event_sink.h"
#include "GUI_wxCommon_include/web_view_native.h"

#include <wx/webview.h>
#include <wx/window.h>

#include <memory>

class wxActiveX : public wxWindow {
public:
    wxActiveX(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
              const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxPanelNameStr);
    ~wxActiveX() override;

    // The events the browser raises, by position and by name (null when none has it).
    int GetEventCount() const { return static_cast<int>(m_events.size()); }
    const func_desc_t& GetEventDesc(int index) const { return m_events.at(static_cast<std::size_t>(index)); }
    const func_desc_t* GetEventDesc(const wxString& name) const;

    // The browser itself; null when the toolkit has no web view to offer.
    wxWebView* GetControl() const { return m_control; }

private:
    void CreateActiveX();
    void OnSize(wxSizeEvent& event);

    void on_navigating(wxWebViewEvent& event);
    void on_navigated(wxWebViewEvent& event);
    void on_loaded(wxWebViewEvent& event);
    void on_error(wxWebViewEvent& event);
    static bool on_load_failed(void* self, const web_view_native::load_failure_t& failure);

    // The url a completed load is reported with.
    wxString reported_url(const wxString& url) const;
    wxVariant control_variant() const;

    const std::vector<func_desc_t>& m_events;
    std::unique_ptr<wxMyActiveXEvents> m_sink;
    wxWebView* m_control = nullptr;
    unsigned long m_load_failed_connection = 0;

    // Set when a load has failed: its address (the engine loads its error
    // page under it) and whether the failed load's own end is still to come.
    wxString m_failed_url;
    bool m_failed_load_finishing = false;

    wxDECLARE_EVENT_TABLE();
};
