#pragma once
// A dialog that is never shown: it loads a web address in a hidden browser
// and tells its parent when the page has finished loading, with a command
// event of type EVT_URL_QUERY_COMPLETE queued to the parent's current event
// handler (so a handler pushed on the parent's stack sees it first). The
// event carries the parent's id and the dialog as its event object.
//
// A page that never completes produces no event; the owner keeps its own
// time-out.
#include "GUI_wxCommon_include/activex_event.h"
#include "GUI_wxCommon_include/iehtmlwin.h"

#include <wx/dialog.h>

wxDECLARE_EVENT(EVT_URL_QUERY_COMPLETE, wxCommandEvent);

class CommonUrlQuery : public wxDialog {
public:
    static constexpr int browser_id = 10025;

    // No window, no browser: for the toolkit's run-time creation.
    CommonUrlQuery() = default;
    CommonUrlQuery(wxWindow* parent, const wxString& title);

    // Starts loading the address; false, and nothing loaded, for an empty one.
    bool StartQuery(const wxString& url);

    wxIEHtmlWin* GetBrowser() const { return m_browser; }

private:
    void CreateControls();
    void OnDocumentComplete(wxActiveXEvent& event);

    wxIEHtmlWin* m_browser = nullptr;

    wxDECLARE_DYNAMIC_CLASS(CommonUrlQuery);
    wxDECLARE_EVENT_TABLE();
};
