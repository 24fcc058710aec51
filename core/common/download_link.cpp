/*
 * Composes the client's own download links from records and reads them back, reads magnet links,
 * scrambles request paths and converts cookie texts. The composers gather query items, lay them
 * behind a slash-separated path and wrap the whole in marked Base64. The parsers go the other way:
 * split the URL, unwrap it if the host asks for that, cut the path into pieces and look up the
 * query keys. Both directions must agree on piece positions and key names, so a change on one side
 * needs the same change on the other. Nothing mutable is shared between calls.
 */
#include "core/common/download_link.h"

#include "core/common/base_n.h"
#include "core/common/password_cipher.h"
#include "core/common/random_source.h"
#include "core/common/string_utils.h"

#include <utility>

namespace Core_Common {
namespace {

using query_items_t = std::vector<std::pair<std::string, std::string>>;
using query_map_t = std::map<std::string, std::string>;

// The fixed key of the scrambled extra-source paths.
const std::string scramble_password = "\xc3\x61\x7a\x09\xe4\xbd\x2f\x58";

// Null means the key is absent, which callers tell apart from a key with an empty value. The
// pointer leads into the map, so it holds only while the map lives and the entry stays.
const std::string* find_value(const query_map_t& query, const std::string& key) {
    const auto found = query.find(key);
    return found == query.end() ? nullptr : &found->second;
}

std::string lower(std::string text) {
    to_lower(text);
    return text;
}

// Names and commands are decoded once when a link is read. "%" goes out
// as "%25" besides the delimiters, so that a name holding "%41" reads back
// as "%41", not "A".
std::string escape_link_text(const std::wstring& text) {
    return url_escape_delimiters_w(replace_all_copy(text, L"%", L"%25"));
}

// The markers let unwrap_link_path recognise a correctly decoded text. They also fix how the
// Base64 begins: inner starts with "/", so the first three bytes are "AA/" and the text starts
// with "QUEv", never with a "/" of its own.
std::string wrap_link(const std::string& host, const std::string& inner) {
    std::string encoded;
    const std::string wrapped = "AA" + inner + "ZZ";
    base64_encode(encoded, wrapped.data(), wrapped.size());
    UrlValue url;
    url.scheme = "qm";
    url.host = host;
    url.path = encoded;
    std::string link;
    compose_url(url, link);
    return link;
}

// Yields "/name/middle?query". The slash after the name stays even when middle is empty, because
// the parsers count pieces: "/f.bin/" gives "", "f.bin" and "", the three that an HTTP or FTP link
// needs.
std::string inner_text(const std::wstring& name, const std::string& middle, const query_items_t& items) {
    std::string inner = "/" + escape_link_text(name) + "/" + middle;
    std::string query;
    build_query_list(items, query);
    if (!query.empty()) inner += "?" + query;
    return inner;
}

void add_exec(query_items_t& items, const std::wstring& exec) {
    if (!exec.empty()) items.emplace_back("exec", escape_link_text(exec));
}

// Reads a product link of scheme "qm": host wrapped (unwrapped here) or
// host_plain (taken as it stands). False for any other link.
bool open_product_link(const std::string& link, const std::string& host_wrapped,
                       const std::string& host_plain, UrlValue& url) {
    // Fills url even when the answer is false, so a caller can't count on its earlier contents
    // after a refusal.
    parse_url(link, url);
    if (lower(url.scheme) != "qm") return false;
    const std::string host = lower(url.host);
    if (host == host_wrapped) return unwrap_link_path(url);
    return host == host_plain;
}

int first_int(const std::string& value) { return extract_int(value, 0); }

// Appends the comma-separated indexes to out. Empty pieces are skipped and a piece that does not
// parse counts as 0: "1,,x,3" gives 1, 0, 3.
void read_select(const query_map_t& query, std::vector<int>& out) {
    const std::string* value = find_value(query, "select");
    if (!value) return;
    std::size_t start = 0;
    // The "<=" admits one last round with start at the end of the text, which sees an empty piece.
    // Since end is at most size(), start then becomes size() + 1 and the loop stops.
    while (start <= value->size()) {
        std::size_t end = value->find(',', start);
        if (end == std::string::npos) end = value->size();
        const std::string piece = value->substr(start, end - start);
        if (!piece.empty()) {
            int n = 0;
            if (!try_parse_int(piece, n)) n = 0;
            out.push_back(n);
        }
        start = end + 1;
    }
}

// An absent key leaves exec as it was; a key with an empty value overwrites it.
void read_exec(const query_map_t& query, std::wstring& exec) {
    if (const std::string* value = find_value(query, "exec")) exec = url_decode_w(*value);
}

// Drops the header lines a download must set itself (the range and the
// condition); lines without ":" go too.
std::string filter_headers(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        // Either character ends a line, so "\r\n" produces an empty stretch between the two, which
        // the length test below passes over. Bare "\n" and bare "\r" work as well.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        std::string name = lines[i].substr(0, colon);
        // Trimming and lowering touch only the copy used for the comparison, so " Range : x" is
        // caught too, while a line that stays is passed on exactly as it was written.
        trim(name, " \r\n\t");
        to_lower(name);
        if (name == "range" || name == "if-modified-since") continue;
        out += lines[i];
        if (i + 1 != lines.size()) out += "\r\n";
    }
    return out;
}

}  // namespace

void make_bt_link(const bt_link_param_t& param, std::string& link) {
    // A list rather than a map, because the "tracker" key is added once for each non-empty tracker
    // and the order of items has to survive.
    query_items_t items;
    if (!param.torrent_url.empty()) items.emplace_back("torrent", param.torrent_url);
    for (const std::string& tracker : param.trackers)
        if (!tracker.empty()) items.emplace_back("tracker", tracker);
    // An empty selection writes no "select" key at all. Otherwise {0, 2, 5} becomes "0,2,5", the
    // form read_select takes apart.
    if (!param.selected_files.empty()) {
        std::string joined;
        for (const int index : param.selected_files) {
            if (!joined.empty()) joined += ",";
            joined += to_string(index);
        }
        items.emplace_back("select", joined);
    }
    // Only -1 suppresses the key; 0 is a real value and is written.
    if (param.play != -1) items.emplace_back("play", to_string(param.play));
    if (param.vod != -1) items.emplace_back("vod", to_string(param.vod));
    add_exec(items, param.exec);
    // Size and hash become path pieces 2 and 3, after the empty piece 0 and the name. The closing
    // "/" adds the empty fifth piece without which parse_bt_link refuses the link.
    const std::string middle = to_string(static_cast<long long>(param.size)) + "/" + param.info_hash.to_hex() + "/";
    link = wrap_link("bt", inner_text(param.name, middle, items));
}

void make_http_link(const http_link_param_t& param, std::string& link) {
    query_items_t items;
    // Written even when empty, unlike the optional items that follow.
    items.emplace_back("url", param.url);
    if (!param.user.empty()) items.emplace_back("usr", param.user);
    if (!param.password.empty()) items.emplace_back("psd", param.password);
    if (!param.referer.empty()) items.emplace_back("refer", param.referer);
    if (!param.cookie.empty()) items.emplace_back("cookie", param.cookie);
    if (!param.headers.empty()) items.emplace_back("header", param.headers);
    // The value carries no meaning: parse_transfer_link looks only at whether the key is there, so
    // "0" still reads back as true. An unset flag must therefore be left out, not written.
    if (param.play) items.emplace_back("play", "0");
    if (param.vod) items.emplace_back("vod", "0");
    add_exec(items, param.exec);
    link = wrap_link("http", inner_text(param.name, "", items));
}

// Uses the same keys as the HTTP form for what both share, since one template reads both; referer,
// cookie and headers have no place here.
void make_ftp_link(const ftp_link_param_t& param, std::string& link) {
    query_items_t items;
    items.emplace_back("url", param.url);
    if (!param.user.empty()) items.emplace_back("usr", param.user);
    if (!param.password.empty()) items.emplace_back("psd", param.password);
    if (param.play) items.emplace_back("play", "0");
    if (param.vod) items.emplace_back("vod", "0");
    add_exec(items, param.exec);
    link = wrap_link("ftp", inner_text(param.name, "", items));
}

// Judges by scheme and host alone and never unwraps the path, so a link classified here may still
// be refused by its parser.
bool classify_link(link_kind_enum& kind, const std::string& link) {
    UrlValue url;
    parse_url(link, url);
    const std::string scheme = lower(url.scheme);
    const std::string host = lower(url.host);
    if (scheme == "qmtp" && host == "task") {
        kind = link_kind_bt;
        return true;
    }
    if (scheme != "qm") return false;
    static const std::pair<const char*, link_kind_enum> hosts[] = {
        {"bt", link_kind_bt},   {"bt2", link_kind_bt},   {"http", link_kind_http}, {"http2", link_kind_http},
        {"ftp", link_kind_ftp}, {"ftp2", link_kind_ftp}, {"ed", link_kind_ed},     {"ed2", link_kind_ed}};
    for (const auto& [name, k] : hosts) {
        if (host == name) {
            kind = k;
            return true;
        }
    }
    return false;
}

bool unwrap_link_path(UrlValue& url) {
    if (url.path.empty() || url.path[0] != '/') return false;
    // Percent escapes have to go before Base64 decoding, since "%" is not part of the Base64
    // alphabet.
    const std::string text = url_decode(url.path.substr(1), false);
    std::string inner;
    base64_decode(inner, text.data(), text.size());
    // The length test keeps the two markers from overlapping and the subtraction of 4 below from
    // going under zero. The shortest text accepted is "AAZZ", whose inner part is empty.
    if (inner.size() <= 3 || inner.compare(0, 2, "AA") != 0 || inner.compare(inner.size() - 2, 2, "ZZ") != 0)
        return false;
    inner = inner.substr(2, inner.size() - 4);
    // The first "?" divides path from query, and later ones stay in the query. "AA/f.bin/?url=xZZ"
    // gives the path "/f.bin/" and the query "url=x". Without a "?" the query of the outer URL is
    // kept.
    const std::size_t question = inner.find('?');
    if (question != std::string::npos) {
        url.query = inner.substr(question + 1);
        inner.erase(question);
    }
    url.path = inner;
    return true;
}

bool parse_bt_link(const std::string& link, bt_link_param_t& out) {
    UrlValue url;
    parse_url(link, url);
    const bool task_form = lower(url.scheme) == "qmtp" && lower(url.host) == "task";
    // The task form carries its path in the open, so the short-circuit keeps url as parsed above.
    // For any other link open_product_link parses again and unwraps where needed.
    if (!task_form && !open_product_link(link, "bt", "bt2", url)) return false;

    std::vector<std::string> pieces;
    split_keep_empty(url.path, "/", pieces);
    // Empty pieces count: "/n/700/<hash>/" splits into "", "n", "700", the hash and "", exactly
    // five. Further pieces are ignored.
    if (pieces.size() < 5) return false;
    out.name = url_decode_w(pieces[1]);
    out.size = extract_number_i64(url_decode(pieces[2], false));
    if (!hex_to_hash20(pieces[3], out.info_hash.data())) return false;

    query_map_t query;
    parse_query(query, url.query);
    // The two forms name things differently: the task form has "server" and "autoplay" where the
    // product form has "torrent" and "play", and trackers are read from the product form only.
    if (task_form) {
        if (const std::string* server = find_value(query, "server")) {
            out.torrent_url = url_escaped(*server);
            if (url_scheme(*server) != "http") return false;
        }
        if (const std::string* autoplay = find_value(query, "autoplay")) out.play = first_int(*autoplay);
    } else {
        if (const std::string* torrent = find_value(query, "torrent")) out.torrent_url = url_escaped(*torrent);
        // Numbered trackers take precedence; the bare "tracker" key is consulted only when
        // "tracker[0]" is absent. Counting ends at the first missing number, so 0, 1 and 3 yield
        // two trackers, whereas an empty value is skipped without ending the count.
        if (find_value(query, "tracker[0]")) {
            for (unsigned i = 0;; ++i) {
                const std::string* tracker = find_value(query, "tracker[" + to_string(i) + "]");
                if (!tracker) break;
                if (!tracker->empty()) out.trackers.push_back(url_escaped(*tracker));
            }
        } else if (const std::string* tracker = find_value(query, "tracker"); tracker && !tracker->empty()) {
            out.trackers.push_back(url_escaped(*tracker));
        }
        if (const std::string* play = find_value(query, "play")) out.play = first_int(*play);
    }
    if (const std::string* vod = find_value(query, "vod")) out.vod = first_int(*vod);
    read_exec(query, out.exec);
    read_select(query, out.selected_files);
    return true;
}

namespace {

// The part that HTTP and FTP links share: path pieces, name, source address,
// login, flags and command text; query holds every key for the rest.
template <class Record>
bool parse_transfer_link(const std::string& link, const std::string& wrapped, const std::string& plain,
                         Record& out, query_map_t& query) {
    UrlValue url;
    if (!open_product_link(link, wrapped, plain, url)) return false;
    std::vector<std::string> pieces;
    split_keep_empty(url.path, "/", pieces);
    if (pieces.size() < 3) return false;
    out.name = url_decode_w(pieces[1]);
    parse_query(query, url.query);
    if (const std::string* v = find_value(query, "url")) out.url = url_escaped(*v);
    if (const std::string* v = find_value(query, "usr")) out.user = *v;
    if (const std::string* v = find_value(query, "psd")) out.password = *v;
    // The presence of the key sets the flag whatever its value, and a flag already true in the
    // record is never cleared.
    out.play = out.play || find_value(query, "play");
    out.vod = out.vod || find_value(query, "vod");
    read_exec(query, out.exec);
    return true;
}

}  // namespace

bool parse_http_link(const std::string& link, http_link_param_t& out) {
    query_map_t query;
    // The query map comes back filled from the shared part, so the keys that only HTTP links have
    // are read without parsing the link again.
    if (!parse_transfer_link(link, "http", "http2", out, query)) return false;
    if (const std::string* v = find_value(query, "refer")) out.referer = url_escaped(*v);
    if (const std::string* v = find_value(query, "cookie")) out.cookie = *v;
    if (const std::string* v = find_value(query, "header")) out.headers = filter_headers(*v);
    return true;
}

bool parse_ftp_link(const std::string& link, ftp_link_param_t& out) {
    query_map_t query;
    return parse_transfer_link(link, "ftp", "ftp2", out, query);
}

std::int64_t parse_int64_w(const std::wstring& text) {
    // Only ASCII digits, '-' and '.' make the number, so the UTF-8 form
    // finds the same one.
    return extract_number_i64(wide_to_utf8(text));
}

bool parse_magnet_link(const std::string& link, magnet_link_param_t& out) {
    UrlValue url;
    parse_url(link, url);
    if (lower(url.scheme) != "magnet") return false;
    std::map<std::wstring, std::wstring> query;
    parse_query_w(query, url.query);
    const auto value = [&](const std::wstring& key) -> const std::wstring* {
        const auto found = query.find(key);
        return found == query.end() ? nullptr : &found->second;
    };

    const std::wstring* xt = value(L"xt");
    const std::wstring prefix = L"urn:btih:";
    // The prefix must match exactly, including case. An xt shorter than the prefix compares as
    // different and is refused too.
    if (!xt || xt->compare(0, prefix.size(), prefix) != 0) return false;
    const std::string hash = wide_to_utf8(xt->substr(prefix.size()));
    // A 20-byte hash is 160 bits: 40 hex digits of 4 bits or 32 Base32 characters of 5 bits. The
    // length alone decides which coding is meant.
    if (hash.size() == 40) {
        if (!hex_to_hash20(hash, out.info_hash.data())) return false;
    } else if (hash.size() == 32) {
        std::string bytes;
        base32_decode(bytes, hash.data(), hash.size());
        // The assignment below gets a bare pointer without a length, so the count of decoded bytes
        // has to be settled first.
        if (bytes.size() != 20) return false;
        out.info_hash.assign(reinterpret_cast<const std::uint8_t*>(bytes.data()));
    } else {
        return false;
    }
    if (out.info_hash.is_zero()) return false;

    if (const std::wstring* xl = value(L"xl")) out.size = parse_int64_w(*xl);
    if (const std::wstring* dn = value(L"dn")) out.name = *dn;

    const auto add_tracker = [&](const std::wstring& tracker) {
        if (tracker.empty()) return;
        std::string wire;
        url_escape(wire, tracker);
        out.trackers.push_back(wire);
    };
    // "tr[0]" and "tr.0" start two independent series; a link with both contributes both, the
    // bracketed one first. Plain "tr" counts only when neither series exists. Each series ends at
    // its first missing number.
    const bool indexed = value(L"tr[0]") != nullptr;
    const bool dotted = value(L"tr.0") != nullptr;
    if (indexed) {
        for (unsigned i = 0; const std::wstring* tr = value(L"tr[" + to_wstring(i) + L"]"); ++i) add_tracker(*tr);
    }
    if (dotted) {
        for (unsigned i = 0; const std::wstring* tr = value(L"tr." + to_wstring(i)); ++i) add_tracker(*tr);
    }
    if (!indexed && !dotted) {
        if (const std::wstring* tr = value(L"tr")) add_tracker(*tr);
    }
    return true;
}

void scramble_url_path(std::string& url) {
    UrlValue u;
    parse_url(url, u);
    // Path and query are joined into one text so that both get encrypted: "/a/b" with the query
    // "c=1" becomes "a/b?c=1".
    std::string s = !u.path.empty() && u.path[0] == '/' ? u.path.substr(1) : u.path;
    if (!u.query.empty()) s += "?" + u.query;
    encrypt_with_password(scramble_password, s);
    std::string encoded;
    base64_encode(encoded, s.data(), s.size());
    s.clear();
    // Padding only fills Base64 up to a multiple of four, so its amount follows from the length of
    // the rest and it can be left out.
    for (const char c : encoded)
        if (c != '=') s.push_back(c);
    // Neither mark belongs to the standard Base64 alphabet, so a receiver can drop them without
    // losing data. They must go in after encoding, for the same reason.
    for (const char mark : {'-', '_'}) {
        const std::uint32_t count = random_below_8();
        for (std::uint32_t i = 0; i < count; ++i)
            s.insert(s.begin() + random_below(static_cast<unsigned>(s.size())), mark);
    }
    // Turns the last "/" before the final character into "?", so the result has the shape of a
    // path with a query. "ab/cd/ef" becomes "ab/cd?ef", while "ab/cd/" becomes "ab?cd/", because
    // the search starts one short of the end. The size test keeps size() - 2 from wrapping around.
    if (s.size() > 2) {
        const std::size_t slash = s.rfind('/', s.size() - 2);
        if (slash != std::string::npos) s[slash] = '?';
    }
    // Always a separating "/": Base64 text may itself begin with "/", which
    // the source would otherwise take for the separator and lose.
    u.path = "/" + s;
    // The query is already inside the scrambled path; left here, it would also go out in readable
    // form.
    u.query.clear();
    compose_url(u, url);
}

void parse_cookie_header(std::map<std::string, std::string>& out, const std::string& text) {
    out.clear();
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        // Removes the blank that usually follows ";", which would otherwise become part of the
        // next name. Blanks around "=" stay.
        trim(piece, " \r\n\t");
        // Only the first "=" separates, so a value may hold more of them: "a=b=c" stores "b=c"
        // under "a".
        const std::size_t eq = piece.find('=');
        if (eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
        start = end + 1;
    }
}

// Names and values are written as they stand, without escaping, so a ";" inside a value would read
// back as the end of that cookie.
void build_cookie_header(const std::map<std::string, std::string>& cookies, std::string& out) {
    out.clear();
    for (const auto& [name, value] : cookies) {
        if (!out.empty()) out += "; ";
        out += name + "=" + value;
    }
}

}  // namespace Core_Common
