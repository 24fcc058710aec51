#pragma once
// The remote panel's page templates: complete UTF-8 HTML documents (or
// pieces of them) with "${NAME}" placeholders that the pages fill.
namespace Core_RemoteAccess::templates {

extern const char* const home;
extern const char* const home_debug;
extern const char* const page_end;
extern const char* const bad_request;
extern const char* const task_list;
extern const char* const task_list_row;
extern const char* const task_detail;
extern const char* const http_share_list;
extern const char* const summary_running;
extern const char* const summary_stopped;
extern const char* const add_bt_form;
extern const char* const add_httpftp_form;
extern const char* const add_bt_result;
extern const char* const add_httpftp_result;

}  // namespace Core_RemoteAccess::templates
