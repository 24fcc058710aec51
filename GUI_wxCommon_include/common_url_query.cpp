#include "GUI_wxCommon_include/common_url_query.h"

#include <wx/sizer.h>

wxDEFINE_EVENT(EVT_URL_QUERY_COMPLETE, wxCommandEvent);

wxIMPLEMENT_DYNAMIC_CLASS(CommonUrlQuery, wxDialog);

wxBEGIN_EVENT_TABLE(CommonUrlQuery, wxDialog)
    EVT_ACTIVEX(CommonUrlQuery::browser_id, "DocumentComplete", CommonUrlQuery::OnDocumentComplete)
wxEND_EVENT_TABLE()

CommonUrlQuery::CommonUrlQuery(wxWindow* parent, const wxString& title) {
    // The browser's page events stop here instead of climbing on to the
    // parent, which hears only of completed pages.
    SetExtraStyle(wxWS_EX_BLOCK_EVENTS);
    Create(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, 0, wxDialogNameStr);
    CreateControls();
    Centre(wxBOTH);
    Hide();
}

void CommonUrlQuery::CreateControls() {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    SetSizer(sizer);
    m_browser = new wxIEHtmlWin(this, browser_id, wxDefaultPosition, wxDefaultSize, 0, wxPanelNameStr);
    sizer->Add(m_browser, 1, wxEXPAND | wxALL, 0);
}

bool CommonUrlQuery::StartQuery(const wxString& url) {
    if (url.empty() || !m_browser) return false;
    m_browser->OpenAddress(url);
    return true;
}

namespace {
// The empty page a new browser starts with also ends with a
// "DocumentComplete", often only after the first query was asked for and
// before the browser has taken that query up: nobody asked for it.
bool shows_start_page(const wxIEHtmlWin& browser) {
    const wxWebView* control = browser.GetControl();
    return control && control->GetCurrentURL() == wxWebViewDefaultURLStr;
}
}  // namespace

void CommonUrlQuery::OnDocumentComplete(wxActiveXEvent&) {
    // A frame that finishes before its page leaves the browser still busy:
    // only the whole page counts.
    if (!m_browser || !m_browser->IsPageComplete() || shows_start_page(*m_browser)) return;
    wxWindow* parent = GetParent();
    if (!parent) return;
    auto* done = new wxCommandEvent(EVT_URL_QUERY_COMPLETE, parent->GetId());
    done->SetEventObject(this);
    wxQueueEvent(parent->GetEventHandler(), done);
}
