/*
 * Splits URLs into parts, puts them back together and converts them between display text and
 * percent-encoded wire text. One set of templates serves narrow and wide strings. Escaping and
 * unescaping take the same path: parse the text, convert the host and each path piece, then
 * compose the result; text without a scheme skips this and only changes its character set. Query
 * parsing and building stand apart from the URL structure and work on the bare query without its
 * "?". No state is kept between calls.
 */
#include "core/common/url_value.h"

#include "core/common/path.h"
#include "core/common/string_utils.h"

namespace Core_Common {
namespace {

// An ASCII literal in the width of S.
template <class S>
S lit(const char* text) {
    S out;
    for (; *text; ++text) out.push_back(static_cast<typename S::value_type>(*text));
    return out;
}

template <class C>
bool is_slash(C c) {
    return c == C('/') || c == C('\\');
}

// Expects the scheme in lower case. 0 stands for no known default, and composing writes no port
// for it.
template <class S>
std::uint16_t default_port(const S& lower_scheme) {
    if (lower_scheme == lit<S>("http")) return 80;
    if (lower_scheme == lit<S>("https")) return 443;
    if (lower_scheme == lit<S>("ftp")) return 21;
    return 0;
}

std::uint16_t read_port(const std::string& digits) { return extract_number_u16(digits, 0); }
std::uint16_t read_port(const std::wstring& digits) { return extract_number_u16_w(digits); }

// The second argument is not read; its type picks the overload, so the templates get digits in
// their own width.
std::string decimal(unsigned value, const std::string&) { return Core_Common::to_string(value); }
std::wstring decimal(unsigned value, const std::wstring&) { return Core_Common::to_wstring(value); }

// A colon counts only before the first "?", so "/go?u=a:b" has no scheme. The text before it is
// not checked.
template <class S>
std::size_t scheme_end(const S& text) {
    const std::size_t q = text.find(typename S::value_type('?'));
    const std::size_t c = text.find(typename S::value_type(':'));
    if (c != S::npos && (q == S::npos || c < q)) return c;
    return S::npos;
}

template <class S, class R>
void parse_impl(const S& text, R& out) {
    using C = typename S::value_type;
    out = R{};
    std::size_t pos = 0;
    S lower_scheme;
    const std::size_t colon = scheme_end(text);
    if (colon != S::npos) {
        out.scheme = text.substr(0, colon);
        lower_scheme = to_lower_copy(out.scheme);
        // Stands unless the host part names a port of its own.
        out.port = default_port(lower_scheme);
        pos = colon + 1;
    }
    if (text.size() >= pos + 2 && text[pos] == C('/') && text[pos + 1] == C('/')) {
        out.separator = lit<S>("//");
        pos += 2;
    } else {
        out.separator.clear();
    }

    const S slashes = lit<S>("/\\");
    if (lower_scheme == lit<S>("file")) {
        const S rest = text.substr(pos);
        const std::size_t s = rest.find_first_of(slashes);
        if (s == S::npos) {
            out.host = rest;
        } else {
            out.host = rest.substr(0, s);
            out.path = rest.substr(s);
        }
        return;
    }

    const std::size_t q = text.find(C('?'), pos);
    const std::size_t h = text.find(C('#'), pos);
    S path_text;
    if (q == S::npos && h == S::npos) {
        path_text = text.substr(pos);
    } else if (q == S::npos || (h != S::npos && h < q)) {
        // A "?" after the "#" belongs to the fragment.
        path_text = text.substr(pos, h - pos);
        // The fragment keeps its "#" while the query loses its "?"; composing relies on this and
        // adds only the "?".
        out.fragment = text.substr(h);
    } else {
        path_text = text.substr(pos, q - pos);
        if (h == S::npos) {
            out.query = text.substr(q + 1);
        } else {
            out.query = text.substr(q + 1, h - q - 1);
            out.fragment = text.substr(h);
        }
    }

    // The slash stays as the first character of the path. Without one the rest is all host, and
    // the path stays empty.
    const std::size_t s = path_text.find_first_of(slashes);
    if (s == S::npos) {
        out.host = path_text;
    } else {
        out.host = path_text.substr(0, s);
        out.path = path_text.substr(s);
    }

    // The path is already split off, so an "@" in it cannot be mistaken for the end of the user
    // info.
    const std::size_t at = out.host.find(C('@'));
    if (at != S::npos) {
        const S info = out.host.substr(0, at);
        out.host.erase(0, at + 1);
        const std::size_t c = info.find(C(':'));
        if (c == S::npos) {
            out.user = info;
        } else {
            out.user = info.substr(0, c);
            out.password = info.substr(c + 1);
        }
    }

    // Must follow the removal of the user info, whose own colon would otherwise be found first.
    // Only a nonempty run of digits is cut off as the port; in "h:" or "h:x" the colon stays in
    // the host.
    const std::size_t c = out.host.find(C(':'));
    if (c != S::npos) {
        const S t = out.host.substr(c + 1);
        bool digits = !t.empty();
        for (C ch : t) digits = digits && ch >= C('0') && ch <= C('9');
        if (digits) {
            out.port = read_port(t);
            out.host.erase(c);
        }
    }
}

// The separator is written only after a scheme, and a password only after a user. Because out is
// cleared first, it must not be a field of url.
template <class S, class R>
void compose_impl(const R& url, S& out) {
    using C = typename S::value_type;
    out.clear();
    if (!url.scheme.empty()) {
        out += url.scheme;
        out += C(':');
        out += url.separator;
    }
    if (!url.user.empty()) {
        out += url.user;
        if (!url.password.empty()) {
            out += C(':');
            out += url.password;
        }
        out += C('@');
    }
    out += url.host;
    // A default port is left out: http with 80 gets no port text, http with 8080 gets ":8080".
    if (url.port != 0 && url.port != default_port(to_lower_copy(url.scheme))) {
        out += C(':');
        out += decimal(url.port, out);
    }
    const S& path = url.path;
    // A leading "./" loses its dot, so "./a" becomes "/a". Any other nonempty path without a
    // leading slash gets one, which keeps it apart from the host.
    if (path.size() >= 2 && path[0] == C('.') && is_slash(path[1])) {
        out.append(path, 1, S::npos);
    } else {
        if (!path.empty() && !is_slash(path[0])) out += C('/');
        out += path;
    }
    // Blanks are the only characters escaped here, and only in query and fragment; the other parts
    // go out as they are.
    const S blank = lit<S>(" ");
    const S escaped_blank = lit<S>("%20");
    if (!url.query.empty()) {
        out += C('?');
        out += replace_all_copy(url.query, blank, escaped_blank);
    }
    out += replace_all_copy(url.fragment, blank, escaped_blank);
}

const char upper_hex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Works on bytes, not characters. The keep test decides for ASCII only; bytes from 0x80 up are
// encoded regardless, so the result is pure ASCII. The UTF-8 bytes C3 A9 become "%C3%A9".
template <class Keep>
std::string percent_encode(const std::string& text, Keep keep) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside upper_hex.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80 && keep(c)) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(upper_hex[c >> 4]);
            out.push_back(upper_hex[c & 0x0F]);
        }
    }
    return out;
}

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

// Rebuilds a path piece by piece: every "/" and "\" is copied, every piece
// between them goes through `convert`; `after_piece` runs on the text built
// so far after each piece.
template <class S, class Convert, class After>
S rebuild_path(const S& path, Convert convert, After after_piece) {
    S out;
    std::size_t start = 0;
    // The bound includes path.size(), so a trailing slash is followed by one more, empty piece,
    // and an empty path still yields one.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(lit<S>("/\\"), start);
        if (end == S::npos) end = path.size();
        out += convert(path.substr(start, end - start));
        after_piece(out);
        if (end == path.size()) break;
        out += path[end];
        start = end + 1;
    }
    return out;
}

template <class S, class Convert>
S rebuild_path(const S& path, Convert convert) {
    return rebuild_path(path, convert, [](S&) {});
}

// Widens byte by byte, which fits percent-encoded text because that is ASCII.
std::wstring ascii_to_wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// A repeated name gets indexed entries, and the bare name holds the last value: "a=1&a=2&a=3"
// gives a[0]=1, a[1]=2, a[2]=3 and a=3. A name that occurs once gets no index.
template <class M, class Convert>
void parse_query_impl(M& out, const std::string& query, Convert convert) {
    using S = typename M::key_type;
    out.clear();
    // Entries are only ever added, so the smallest free index of a name never
    // goes down: searching on from the last one keeps many repeats linear.
    std::map<S, unsigned> next_free;
    std::size_t start = 0;
    while (true) {
        std::size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        // Splitting comes before decoding, so an escaped "%26" or "%3D" lands in the name or value
        // instead of cutting it. Only the first "=" splits: "a=b=c" has the value "b=c".
        const std::string piece = query.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        S name, value;
        if (eq == std::string::npos) {
            name = convert(url_decode(piece, true));
        } else {
            name = convert(url_decode(piece.substr(0, eq), true));
            value = convert(url_decode(piece.substr(eq + 1), true));
        }
        // Pieces without a name, such as "=x" or the gap in "a&&b", are dropped.
        if (!name.empty()) {
            const auto found = out.find(name);
            if (found != out.end()) {
                const S first = name + lit<S>("[0]");
                if (out.find(first) == out.end()) out[first] = found->second;
                // Counting starts at 1 because index 0 belongs to the first value. The reference
                // points into next_free, so the loop's progress is kept for the next repeat.
                unsigned& n = next_free.try_emplace(name, 1u).first->second;
                for (;; ++n) {
                    const S indexed = name + lit<S>("[") + decimal(n, name) + lit<S>("]");
                    if (out.find(indexed) == out.end()) {
                        out[indexed] = value;
                        break;
                    }
                }
            }
            out[name] = value;
        }
        if (end == query.size()) break;
        start = end + 1;
    }
}

// Each entry writes at least its "=", so a nonempty out reliably means that an "&" is due.
template <class Items>
void build_query_impl(const Items& items, std::string& out) {
    out.clear();
    for (const auto& [name, value] : items) {
        if (!out.empty()) out += '&';
        out += url_encode(name);
        out += '=';
        out += url_encode(value);
    }
}

bool is_file_scheme(const std::string& scheme) { return to_lower_copy(scheme) == "file"; }

}  // namespace

void parse_url(const std::string& text, UrlValue& out) { parse_impl(text, out); }
void parse_url_w(const std::wstring& text, UrlValueW& out) { parse_impl(text, out); }
void compose_url(const UrlValue& url, std::string& out) { compose_impl(url, out); }
void compose_url_w(const UrlValueW& url, std::wstring& out) { compose_impl(url, out); }

std::size_t find_scheme_end(const std::string& text) { return scheme_end(text); }
std::size_t find_scheme_end(const std::wstring& text) { return scheme_end(text); }

std::string url_scheme_raw(const std::string& text) {
    const std::size_t c = scheme_end(text);
    return c == std::string::npos ? std::string() : text.substr(0, c);
}
std::string url_scheme(const std::string& text) { return to_lower_copy(url_scheme_raw(text)); }
std::wstring url_scheme_raw_w(const std::wstring& text) {
    const std::size_t c = scheme_end(text);
    return c == std::wstring::npos ? std::wstring() : text.substr(0, c);
}
std::wstring url_scheme_w(const std::wstring& text) { return to_lower_copy(url_scheme_raw_w(text)); }

// Scheme, user info, host and port come from the base, query and fragment from the reference even
// when empty. A reference that starts with a slash replaces the path unchanged; otherwise
// "/a/b.html" and "c" are joined to "/a/c" before normalize_dots.
std::string resolve_url(const std::string& base, const std::string& reference) {
    std::string ref_path = reference;
    std::string fragment, query;
    // The "#" is cut first, so a "?" behind it stays in the fragment.
    const std::size_t h = ref_path.find('#');
    if (h != std::string::npos) {
        fragment = ref_path.substr(h);
        ref_path.erase(h);
    }
    const std::size_t q = ref_path.find('?');
    if (q != std::string::npos) {
        query = ref_path.substr(q + 1);
        ref_path.erase(q);
    }
    UrlValue url;
    parse_url(base, url);
    if (!ref_path.empty() && is_slash(ref_path[0])) {
        url.path = ref_path;
    } else {
        // Like the resolution this layer has always done, the last segment
        // of the base goes even when the reference has no path of its own.
        const std::size_t last = url.path.rfind('/');
        if (last != std::string::npos) url.path.erase(last);
        url.path = normalize_dots(url.path + "/" + ref_path);
    }
    url.query = query;
    url.fragment = fragment;
    std::string out;
    compose_url(url, out);
    return out;
}

std::string url_encode(const std::string& text) { return percent_encode(text, is_unreserved); }

std::string url_encode_host(const std::string& text) {
    return percent_encode(text, [](unsigned char c) {
        return is_unreserved(c) || std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    });
}

// Unlike the host version it keeps ":" and "@" but turns "'" into "%27". Slashes are encoded too,
// so a path must be passed piece by piece.
std::string url_encode_path_segment(const std::string& text) {
    return percent_encode(text, [](unsigned char c) {
        return is_unreserved(c) || std::string_view("!$&()*+,;=:@").find(static_cast<char>(c)) !=
                                       std::string_view::npos;
    });
}

// A "%" passes through, so escapes already in the text are not encoded twice.
std::string url_escape_delimiters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '#' || ch == '/' || ch == ':' || ch == '?' || ch == '@') {
            const unsigned char c = static_cast<unsigned char>(ch);
            out.push_back('%');
            out.push_back(upper_hex[c >> 4]);
            out.push_back(upper_hex[c & 0x0F]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string url_escape_delimiters_w(const std::wstring& text) {
    return url_escape_delimiters(wide_to_utf8(text));
}

// A "%" without two hex digits behind it is copied: "100%" and "%zz" stay, "%41" becomes "A". The
// result is raw bytes; the caller picks the character set.
std::string url_decode(const std::string& text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (ch == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // Decoded bytes are not looked at again: "%2541" gives "%41", and "%2B" gives "+"
                // even with plus_is_blank.
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_blank && ch == '+' ? ' ' : ch);
    }
    return out;
}

// An empty result from nonempty text counts as a failed conversion, and the text comes back with
// its escapes in place.
std::string url_decode_ansi(const std::string& text) {
    const std::string ansi = utf8_to_ansi(url_decode(text, false));
    return ansi.empty() && !text.empty() ? text : ansi;
}

// The fallback reads the original text, escapes included, in the ANSI code page.
std::wstring url_decode_w(const std::string& text) {
    const std::wstring wide = utf8_to_wide(url_decode(text, false));
    return wide.empty() && !text.empty() ? multibyte_to_wide(text, code_page_ansi) : wide;
}

void parse_query(std::map<std::string, std::string>& out, const std::string& query) {
    parse_query_impl(out, query, [](const std::string& s) { return s; });
}

void parse_query_w(std::map<std::wstring, std::wstring>& out, const std::string& query) {
    parse_query_impl(out, query, [](const std::string& s) { return utf8_to_wide(s); });
}

void build_query(const std::map<std::string, std::string>& items, std::string& out) {
    build_query_impl(items, out);
}

void build_query_list(const std::vector<std::pair<std::string, std::string>>& items,
                      std::string& out) {
    build_query_impl(items, out);
}

// Host and path pieces are decoded before they are encoded, so "a b" and "a%20b" both give
// "a%20b".
void url_escape(std::string& out, const std::string& ansi_text) {
    UrlValue url;
    parse_url(ansi_text, url);
    if (url.scheme.empty()) {
        out = ansi_to_utf8(ansi_text);
        return;
    }
    // Working on one piece at a time lets "%2F" come back as "%2F" instead of turning into a
    // separator.
    const auto wire_piece = [](const std::string& piece) {
        return url_encode_path_segment(url_decode(ansi_to_utf8(piece), false));
    };
    url.host = url_encode_host(url_decode(ansi_to_utf8(url.host), false));
    url.path = rebuild_path(url.path, wire_piece);
    compose_url(url, out);
}

void url_escape(std::string& out, const std::wstring& text) {
    UrlValueW url;
    parse_url_w(text, url);
    if (url.scheme.empty()) {
        out = wide_to_utf8(text);
        return;
    }
    const auto wire_piece = [](const std::wstring& piece) {
        return ascii_to_wide(url_encode_path_segment(url_decode(wide_to_utf8(piece), false)));
    };
    url.host = ascii_to_wide(url_encode_host(url_decode(wide_to_utf8(url.host), false)));
    url.path = rebuild_path(url.path, wire_piece);
    std::wstring composed;
    compose_url_w(url, composed);
    // Host and path are ASCII by now, so the code page matters only for the other parts.
    out = wide_to_multibyte(composed, code_page_ansi);
}

std::string url_escaped(const std::string& ansi_text) {
    std::string out;
    url_escape(out, ansi_text);
    return out;
}

std::string url_escape_w(const std::wstring& text) {
    std::string out;
    url_escape(out, text);
    return out;
}
std::string url_from_wide(const std::wstring& text) { return url_escape_w(text); }
std::string url_wide_to_narrow(const std::wstring& text) { return url_escape_w(text); }

std::string url_unescape(const std::string& wire_text) {
    UrlValue url;
    parse_url(wire_text, url);
    if (url.scheme.empty()) return utf8_to_ansi(wire_text);
    url.host = url_decode_ansi(url.host);
    // Parsing does not split a file URL at "#", so there a decoded one may stay.
    const bool keep_hash = is_file_scheme(url.scheme);
    url.path = rebuild_path(url.path, url_decode_ansi, [keep_hash](std::string& built) {
        // A decoded "#" would start a fragment when the text is parsed again.
        if (!keep_hash) replace_all(built, "#", "%23");
    });
    std::string out;
    compose_url(url, out);
    return out;
}

std::wstring url_unescape_w(const std::string& wire_text) {
    UrlValueW url;
    parse_url_w(multibyte_to_wide(wire_text, code_page_ansi), url);
    if (url.scheme.empty()) return utf8_to_wide(wire_text);
    // Decoding needs bytes, so each piece goes back through the code page that widened it.
    const auto display_piece = [](const std::wstring& piece) {
        return url_decode_w(wide_to_multibyte(piece, code_page_ansi));
    };
    url.host = display_piece(url.host);
    const bool keep_hash = to_lower_copy(url.scheme) == L"file";
    url.path = rebuild_path(url.path, display_piece, [keep_hash](std::wstring& built) {
        if (!keep_hash) replace_all(built, L"#", L"%23");
    });
    std::wstring out;
    compose_url_w(url, out);
    return out;
}

std::wstring url_to_wide(const std::string& wire_text) { return url_unescape_w(wire_text); }

}  // namespace Core_Common
