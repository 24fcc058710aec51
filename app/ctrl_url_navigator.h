#pragma once
// Reports four moments of the program's life to web pages by loading them in
// hidden URL query dialogs: program start, the client statistics page,
// download finished and download abandoned. Each load has a 10-second
// time-out; the abandoned-download load also decides when the closing main
// window is finally destroyed (a forced close when the page has loaded or
// its time is up).
//
// The query dialogs are children of the main window. Their completion events
// reach the navigator because the window puts it on its event-handler stack.
#include "core/common/singleton.h"
#include "core/common/timer_queue.h"

#include <wx/event.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <array>
#include <string>

class CommonUrlQuery;
struct payload_info_t;

class CtrlUrlNavigator : public wxEvtHandler, public Core_Common::Singleton<CtrlUrlNavigator> {
public:
    static constexpr std::int32_t timeout_seconds = 10;

    enum page_enum : int { page_program_start = 0, page_client_statistic, page_download_finish, page_aborted, page_count };

    // Takes the package's statistics addresses. The time-outs run on the
    // given timer queue (null: the core's main queue).
    explicit CtrlUrlNavigator(const payload_info_t& package, Core_Common::TimerQueue* queue = nullptr);
    // Cancels the time-outs; the dialogs stay with their window.
    ~CtrlUrlNavigator() override;

    // Deletes the existing instance and makes a new one the instance.
    static CtrlUrlNavigator* create(const payload_info_t& package);
    static void destroy();

    // The window that owns the query dialogs and is closed after the
    // abandoned-download page. Null forgets it.
    void set_window(wxWindow* window) { window_ = window; }
    wxWindow* window() const { return window_.get(); }

    void navigate_program_start();
    void navigate_client_statistic();
    void navigate_download_finish();
    // True when the abandoned-download load started.
    bool navigate_aborted();

    // Completion of a query dialog; events of other dialogs pass on.
    void OnNavigateFinish(wxCommandEvent& event);
    // A page's time-out.
    void on_timeout(CommonUrlQuery* dialog);

    // For tests: the dialog of a page (null before its first load) and
    // whether its time-out is armed.
    CommonUrlQuery* query(page_enum page) const { return pages_[page].query.get(); }
    bool timeout_armed(page_enum page) const { return pages_[page].timeout.is_armed(); }

private:
    struct page_t {
        std::wstring url;
        const char* timer_name = nullptr;
        wxWeakRef<CommonUrlQuery> query;
        Core_Common::timer_handle timeout;
    };

    bool navigate(page_enum page);
    // The page whose dialog this is; page_count for none.
    page_enum page_of(const wxObject* dialog) const;
    void close_window();

    std::array<page_t, page_count> pages_;
    wxWeakRef<wxWindow> window_;
};
