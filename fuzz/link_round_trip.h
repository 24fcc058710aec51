#pragma once
// What the download-link parsers promise for any input text: a link that
// parses composes into a link that parses back to the same record. Shared by
// the fuzz target and the regression test over the inputs it found.
#include "core/common/download_link.h"
#include "core/common/string_utils.h"

#include <map>
#include <string>
#include <vector>

namespace qv_fuzz {

// Wide texts read back through strict UTF-8, which turns what XML does not
// allow (NUL and other controls) into "_"; a first reading that fell back to
// lenient decoding may still hold them.
inline std::wstring as_read_back(std::wstring text) {
    Core_Common::replace_xml_invalid(text);
    return text;
}

// Addresses read from a link pass through the wire-form conversion once
// more when the composed link is read again. That conversion is not
// idempotent on texts that are no address at all (a scheme with non-ASCII
// bytes), so the second reading is compared with the conversion applied.
inline std::string wire(const std::string& address) {
    std::string out;
    Core_Common::url_escape(out, address);
    return out;
}

inline std::vector<std::string> wire(const std::vector<std::string>& addresses) {
    std::vector<std::string> out;
    for (const std::string& a : addresses) out.push_back(wire(a));
    return out;
}

inline bool links_round_trip(const std::string& text) {
    using namespace Core_Common;
    link_kind_enum kind = link_kind_ed;
    classify_link(kind, text);

    bt_link_param_t bt;
    if (parse_bt_link(text, bt)) {
        std::string link;
        make_bt_link(bt, link);
        bt_link_param_t again;
        if (!parse_bt_link(link, again)) return false;
        if (again.name != as_read_back(bt.name) || again.info_hash != bt.info_hash || again.size != bt.size ||
            again.torrent_url != wire(bt.torrent_url) || again.trackers != wire(bt.trackers) ||
            again.selected_files != bt.selected_files || again.play != bt.play || again.vod != bt.vod ||
            again.exec != as_read_back(bt.exec))
            return false;
    }

    http_link_param_t http;
    if (parse_http_link(text, http)) {
        std::string link;
        make_http_link(http, link);
        http_link_param_t again;
        if (!parse_http_link(link, again)) return false;
        if (again.name != as_read_back(http.name) || again.url != wire(http.url) || again.user != http.user ||
            again.password != http.password || again.referer != wire(http.referer) || again.cookie != http.cookie ||
            again.play != http.play || again.vod != http.vod || again.exec != as_read_back(http.exec))
            return false;
    }

    ftp_link_param_t ftp;
    if (parse_ftp_link(text, ftp)) {
        std::string link;
        make_ftp_link(ftp, link);
        ftp_link_param_t again;
        if (!parse_ftp_link(link, again)) return false;
        if (again.name != as_read_back(ftp.name) || again.url != wire(ftp.url) || again.user != ftp.user ||
            again.password != ftp.password || again.play != ftp.play || again.vod != ftp.vod ||
            again.exec != as_read_back(ftp.exec))
            return false;
    }

    magnet_link_param_t magnet;
    if (parse_magnet_link(text, magnet) && magnet.info_hash.is_zero()) return false;

    std::map<std::string, std::string> cookies;
    parse_cookie_header(cookies, text);
    std::string header;
    build_cookie_header(cookies, header);

    if (text.size() < 4096) {
        std::string url = text;
        scramble_url_path(url);
    }
    return true;
}

}  // namespace qv_fuzz
