#include "app/ctrl_url_navigator.h"

#include "GUI_wxCommon_include/common_url_query.h"
#include "app/payload_info.h"
#include "app/web_links.h"

#include <boost/bind/bind.hpp>

CtrlUrlNavigator::CtrlUrlNavigator(const payload_info_t& package, Core_Common::TimerQueue* queue) {
    pages_[page_program_start].url = package.stats_started_url;
    pages_[page_program_start].timer_name = "program_start_navigate_timout";
    pages_[page_client_statistic].timer_name = "client_statistic_navigate_timout";
    pages_[page_download_finish].url = package.stats_completed_url;
    pages_[page_download_finish].timer_name = "download_finish_navigate_timout";
    pages_[page_aborted].url = package.stats_aborted_url;
    for (page_t& page : pages_) page.timeout.set_queue(queue);
    Bind(EVT_URL_QUERY_COMPLETE, &CtrlUrlNavigator::OnNavigateFinish, this);
}

CtrlUrlNavigator::~CtrlUrlNavigator() {
    for (page_t& page : pages_) page.timeout.cancel();
}

CtrlUrlNavigator* CtrlUrlNavigator::create(const payload_info_t& package) {
    destroy();
    auto* navigator = new CtrlUrlNavigator(package);
    set_instance(navigator);
    return navigator;
}

void CtrlUrlNavigator::destroy() { delete instance(); }

void CtrlUrlNavigator::navigate_program_start() { navigate(page_program_start); }

void CtrlUrlNavigator::navigate_client_statistic() {
    // The link is filled anew each time: the language may have changed.
    pages_[page_client_statistic].url = get_web_link(web_link_client_statistics);
    navigate(page_client_statistic);
}

void CtrlUrlNavigator::navigate_download_finish() { navigate(page_download_finish); }

bool CtrlUrlNavigator::navigate_aborted() { return navigate(page_aborted); }

bool CtrlUrlNavigator::navigate(page_enum which) {
    page_t& page = pages_[which];
    // The dialog would refuse an empty address and go again: its browser,
    // the costliest thing the window makes, is not made for nothing (a
    // package without a statistics address, at the start and the finish).
    if (page.url.empty()) {
        if (page.query) page.query->Destroy();
        page.query = nullptr;
        return false;
    }
    // Without a window there is no owner for the dialog, nor anybody to tell.
    if (!page.query && window_) page.query = new CommonUrlQuery(window_.get(), "UrlQuery");
    if (!page.query) return false;
    if (!page.query->StartQuery(wxString(page.url))) {
        page.query->Destroy();
        page.query = nullptr;
        return false;
    }
    page.timeout.set_timer_seconds(timeout_seconds, false, page.timer_name,
                                   boost::bind(&CtrlUrlNavigator::on_timeout, this, page.query.get()));
    return true;
}

CtrlUrlNavigator::page_enum CtrlUrlNavigator::page_of(const wxObject* dialog) const {
    if (!dialog) return page_count;
    for (int i = 0; i < page_count; ++i)
        if (pages_[i].query.get() == dialog) return static_cast<page_enum>(i);
    return page_count;
}

void CtrlUrlNavigator::OnNavigateFinish(wxCommandEvent& event) {
    const page_enum page = page_of(event.GetEventObject());
    if (page == page_count) {
        event.Skip();
        return;
    }
    pages_[page].timeout.cancel();
    if (page == page_aborted) close_window();
}

void CtrlUrlNavigator::on_timeout(CommonUrlQuery* dialog) {
    // The other pages' dialogs stay and may still finish later.
    if (page_of(dialog) == page_aborted) close_window();
}

void CtrlUrlNavigator::close_window() {
    if (window_) window_->Close(true);
}
