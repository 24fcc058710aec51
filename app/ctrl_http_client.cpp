/*
 * Runs an HTTP visit for a .torrent and turns its outcome into a window event. navigate_url
 * completes the address and starts the visit, busy_ marks it as outstanding, and
 * httpclient_visit_finished clears that mark before it logs and posts.
 */
#include "app/ctrl_http_client.h"

#include "app/app_events.h"
#include "app/app_log.h"
#include "app/main_window_access.h"
#include "app/torrent_content_ref_data.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"

#include <wx/window.h>

CtrlHttpClient::~CtrlHttpClient() {
    if (busy_) client().close();
}

std::wstring CtrlHttpClient::request_address(const std::wstring& address) {
    // rfind from position 0 can match only at the start, so a scheme further along in the address
    // does not count.
    for (const wchar_t* scheme : {L"http://", L"https://", L"ftp://"}) {
        if (address.rfind(scheme, 0) == 0) return address;
    }
    return L"http://" + address;
}

bool CtrlHttpClient::navigate_url(const std::wstring& address) {
    if (address.empty()) return false;
    if (!visit_url(Core_Common::url_wide_to_narrow(request_address(address)))) return false;
    busy_ = true;
    return true;
}

void CtrlHttpClient::httpclient_visit_finished(Core_HTTPClient::http_result_t result) {
    busy_ = false;
    if (result.error) {
        std::wstring reason = Core_Common::utf8_to_wide(result.error.message());
        if (reason.empty()) reason = L"unknown reason";
        app_log(L"Failed to download the torrent file. (" + reason + L").");
    } else {
        app_log(L"The torrent file is downloaded successfully.");
    }
    wxWindow* window = main_window();
    if (window == nullptr) return;
    wxCommandEvent event(EVT_TORRENT_READY, 0);
    // The body goes along after an error too: the window judges the bytes.
    if (result.body.data && !result.body.data->empty()) {
        event.SetRefData(new TorrentContentRefData(*result.body.data));
    }
    // The queue takes ownership of a heap event, so the local one is cloned.
    wxQueueEvent(window->GetEventHandler(), event.Clone());
}
