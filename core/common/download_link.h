#pragma once
// The client's own download links ("qm://bt/...", "qm://http/...",
// "qm://ftp/...", their plain "bt2"/"http2"/"ftp2" forms and the task form
// "qmtp://task/..."), magnet links, the scrambled path of requests to HTTP
// extra sources, and cookie header texts.
//
// A link may carry an "exec" text (a command to run after the download). It
// is parsed into the record as data only: nothing in the program ever runs
// a command that came with a link.
#include "core/common/byte_values.h"
#include "core/common/url_value.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Core_Common {

enum link_kind_enum {
    link_kind_bt = 0,
    link_kind_http = 1,
    link_kind_ftp = 2,
    link_kind_ed = 3,  // recognised only; nothing composes or parses it
};

struct bt_link_param_t {
    std::wstring name;
    sha1_hash_t info_hash;
    std::int64_t size = 0;
    std::string torrent_url;
    std::vector<std::string> trackers;
    std::vector<int> selected_files;
    int play = -1;  // -1: absent
    int vod = -1;   // -1: absent
    std::wstring exec;
};

struct http_link_param_t {
    std::wstring name;
    std::string url;
    std::string user;
    std::string password;
    std::string referer;
    std::string cookie;
    std::string headers;
    bool play = false;
    bool vod = false;
    std::wstring exec;
};

struct ftp_link_param_t {
    std::wstring name;
    std::string url;
    std::string user;
    std::string password;
    bool play = false;
    bool vod = false;
    std::wstring exec;
};

struct magnet_link_param_t {
    std::wstring name;
    sha1_hash_t info_hash;
    std::int64_t size = 0;
    std::vector<std::string> trackers;
};

// Composers: the wrapped form "qm://<host>/" + Base64("AA" + inner + "ZZ").
void make_bt_link(const bt_link_param_t& param, std::string& link);
void make_http_link(const http_link_param_t& param, std::string& link);
void make_ftp_link(const ftp_link_param_t& param, std::string& link);

// The kind of a product link; false (kind untouched) for anything else.
bool classify_link(link_kind_enum& kind, const std::string& link);

// Replaces a wrapped link's path (and query) by the unwrapped inner text;
// false, record unchanged, when the path does not unwrap.
bool unwrap_link_path(UrlValue& url);

// Parsers expect a fresh record: fields the link does not name keep their
// defaults, tracker lists are appended to. False refuses the link (fields
// already read may have been filled; discard the record then).
bool parse_bt_link(const std::string& link, bt_link_param_t& out);
bool parse_http_link(const std::string& link, http_link_param_t& out);
bool parse_ftp_link(const std::string& link, ftp_link_param_t& out);
bool parse_magnet_link(const std::string& link, magnet_link_param_t& out);

// The first number in the text ("-0123456789." then a run of "0123456789."),
// 0 when there is none or it does not convert ("1.5" does not).
std::int64_t parse_int64_w(const std::wstring& text);

// Replaces the path and query of url by their encrypted, Base64-coded and
// randomly sprinkled form that the scrambling extra sources expect.
void scramble_url_path(std::string& url);

// "a=1; b=2" texts: parsing clears out; pieces without "=" are dropped and
// a later name replaces an earlier one. Building writes the pairs in key
// order, joined by "; ".
void parse_cookie_header(std::map<std::string, std::string>& out, const std::string& text);
void build_cookie_header(const std::map<std::string, std::string>& cookies, std::string& out);

}  // namespace Core_Common
