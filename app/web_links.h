#pragma once
// The program's own web links (FAQ, product and referral pages, the
// reachability status pages, the client statistics page), all on one host of
// the maker, and the filling of their placeholders:
//   ${PORT_NUM}   the listening port in decimal (0 before one is chosen)
//   ${CLIENT_VER} the program's version
//   ${LANG_ID}    the current language's element name ("en_us", ...)
//   ${TASK_TITLE} the package title, percent-encoded UTF-8
#include <string>

enum web_link_enum : int {
    web_link_faq = 0,
    web_link_top_picture = 1,
    web_link_left_picture = 2,
    web_link_full_version = 3,
    web_link_status_reachable = 4,
    web_link_status_blocked = 5,
    web_link_status_unknown = 6,
    web_link_status_checking = 7,
    web_link_client_statistics = 8,
    web_link_count = 9,
};

// The link with its placeholders filled; empty for an index outside
// 0..web_link_count-1.
std::wstring get_web_link(int index);
// Opens get_web_link(index) in the user's default browser; false for an empty
// link or when the browser could not be started.
bool open_web_link(int index);
// Opens any address in the user's default browser; false for an empty one or
// when the browser could not be started.
bool open_in_browser(const std::wstring& url);

// Replaces every placeholder that occurs in the text.
void fill_placeholders(std::wstring& text);
// Computes the ${TASK_TITLE} value from the package title.
void set_title_placeholder(const std::wstring& title);

// The host (and port) the links point at; tests point them at 127.0.0.1.
// An empty text restores the maker's host.
void set_web_link_host(const std::wstring& host);
