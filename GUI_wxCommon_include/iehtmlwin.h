#pragma once
// The embedded web page: a browser host that loads addresses without the
// cache and tells whether the page it shows has finished loading.
#include "GUI_wxCommon_include/wxactivex.h"

class wxIEHtmlWin : public wxActiveX {
public:
    wxIEHtmlWin(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = 0, const wxString& name = wxPanelNameStr);

    // Loads the address, never from the cache, sending the extra header
    // lines ("Name: value", CR LF separated) when there are any.
    void OpenAddress(const wxString& url, const wxString& extra_headers = wxString());

    // True once the whole page (frames included) has loaded; false while a
    // load runs and without a browser.
    bool IsPageComplete() const;
};
