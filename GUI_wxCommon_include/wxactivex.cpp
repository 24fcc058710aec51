#include "GUI_wxCommon_include/wxactivex.h"

#include "GUI_wxCommon_include/web_view_native.h"

wxBEGIN_EVENT_TABLE(wxActiveX, wxWindow)
    EVT_SIZE(wxActiveX::OnSize)
wxEND_EVENT_TABLE()

wxActiveX::wxActiveX(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                     const wxString& name)
    : wxWindow(parent, id, pos, size, style, name), m_events(webbrowser_event_descriptions()) {
    m_sink = std::make_unique<wxMyActiveXEvents>(this, m_events);
    CreateActiveX();
}

wxActiveX::~wxActiveX() {
    if (m_control) {
        web_view_native::disconnect(m_control->GetNativeBackend(), m_load_failed_connection);
        // Gone before the sink and the error-page state it reports through.
        delete m_control;
        m_control = nullptr;
    }
}

void wxActiveX::CreateActiveX() {
    m_control = wxWebView::New(this, wxID_ANY, wxWebViewDefaultURLStr, wxPoint(0, 0), GetClientSize());
    if (!m_control) return;
    web_view_native::disable_page_cache(m_control->GetNativeBackend());
    web_view_native::silence_script_dialogs(m_control->GetNativeBackend());
    m_load_failed_connection =
        web_view_native::connect_load_failed(m_control->GetNativeBackend(), &wxActiveX::on_load_failed, this);
    // Handled here, so the web view's own events go no further up.
    m_control->Bind(wxEVT_WEBVIEW_NAVIGATING, &wxActiveX::on_navigating, this);
    m_control->Bind(wxEVT_WEBVIEW_NAVIGATED, &wxActiveX::on_navigated, this);
    m_control->Bind(wxEVT_WEBVIEW_LOADED, &wxActiveX::on_loaded, this);
    m_control->Bind(wxEVT_WEBVIEW_ERROR, &wxActiveX::on_error, this);
}

const func_desc_t* wxActiveX::GetEventDesc(const wxString& name) const {
    for (const func_desc_t& desc : m_events) {
        if (wxString::FromUTF8(desc.name) == name) return &desc;
    }
    return nullptr;
}

void wxActiveX::OnSize(wxSizeEvent& event) {
    // A window being hidden or minimised may report nothing; the browser then
    // keeps its last size.
    const wxSize size = event.GetSize();
    if (size.GetWidth() == 0 && size.GetHeight() == 0) return;
    if (m_control) m_control->SetSize(wxRect(wxPoint(0, 0), GetClientSize()));
}

wxString wxActiveX::reported_url(const wxString& url) const {
    if (url == "about:blank") return wxString();
    if (!m_failed_url.empty() && url == m_failed_url) return wxString();
    return url;
}

wxVariant wxActiveX::control_variant() const {
    return wxVariant(static_cast<void*>(m_control));
}

void wxActiveX::on_navigating(wxWebViewEvent& event) {
    // Arguments last first: Cancel, Headers, PostData, TargetFrameName, Flags, URL, pDisp.
    wxVariant args[] = {wxVariant(false),           wxVariant(wxString()), wxVariant(),
                        wxVariant(event.GetTarget()), wxVariant(0L),       wxVariant(event.GetURL()),
                        control_variant()};
    m_sink->Invoke(WEBBROWSER_BEFORE_NAVIGATE2, args, std::size(args));
    if (args[0].GetBool()) {
        event.Veto();
        return;
    }
    // A new load: the address that failed before is no longer the error
    // page's. (The failed load's own end may still come after this.)
    m_failed_url.clear();
}

void wxActiveX::on_navigated(wxWebViewEvent& event) {
    wxVariant args[] = {wxVariant(reported_url(event.GetURL())), control_variant()};
    m_sink->Invoke(WEBBROWSER_NAVIGATE_COMPLETE2, args, std::size(args));
}

void wxActiveX::on_loaded(wxWebViewEvent& event) {
    if (m_failed_load_finishing) {
        // The end of the failed load itself, under whatever address the view
        // still showed: no document was loaded.
        m_failed_load_finishing = false;
        return;
    }
    wxVariant args[] = {wxVariant(reported_url(event.GetURL())), control_variant()};
    m_sink->Invoke(WEBBROWSER_DOCUMENT_COMPLETE, args, std::size(args));
}

void wxActiveX::on_error(wxWebViewEvent&) {
    // Reported from the engine's own failure signal (on_load_failed), which
    // also tells a load given up for a newer one from a failed one.
}

bool wxActiveX::on_load_failed(void* self, const web_view_native::load_failure_t& failure) {
    auto* host = static_cast<wxActiveX*>(self);
    // Either way the load's own end follows, with no document behind it.
    host->m_failed_load_finishing = true;
    if (failure.cancelled) return false;
    const wxString url = wxString::FromUTF8(failure.url);
    host->m_failed_url = url;
    // Arguments last first: Cancel, StatusCode, Frame, URL, pDisp.
    wxVariant args[] = {wxVariant(false), wxVariant(static_cast<long>(failure.code)), wxVariant(wxString()),
                        wxVariant(url), host->control_variant()};
    host->m_sink->Invoke(WEBBROWSER_NAVIGATE_ERROR, args, std::size(args));
    return args[0].GetBool();
}
