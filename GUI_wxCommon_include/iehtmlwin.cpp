#include "GUI_wxCommon_include/iehtmlwin.h"

#include "GUI_wxCommon_include/web_view_native.h"

wxIEHtmlWin::wxIEHtmlWin(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
                         const wxString& name)
    : wxActiveX(parent, id, pos, size, style, name) {
    // The browser has no menu, address, status or tool bars of its own to
    // switch off, and takes part in drag and drop by itself.
}

void wxIEHtmlWin::OpenAddress(const wxString& url, const wxString& extra_headers) {
    wxWebView* control = GetControl();
    if (!control) return;
    const auto headers = web_view_native::parse_header_lines(extra_headers.utf8_string());
    if (headers.empty()) {
        control->LoadURL(url);
    } else {
        web_view_native::load_with_headers(control->GetNativeBackend(), url.utf8_string(), headers);
    }
}

bool wxIEHtmlWin::IsPageComplete() const {
    const wxWebView* control = GetControl();
    return control && !control->IsBusy();
}
