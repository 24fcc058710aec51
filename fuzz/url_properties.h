#pragma once
// What the URL layer promises for any input text, besides freedom from
// memory errors: the narrow and wide parsers agree on the port, decoding
// never invents bytes, every encoder decodes back to its input, and the wire
// form settles. Shared by the fuzz target and the regression test over the
// inputs it found.
#include "core/common/url_value.h"

#include <map>
#include <string>

namespace qv_fuzz {

inline bool url_properties_hold(const std::string& text) {
    using namespace Core_Common;
    UrlValue url;
    parse_url(text, url);
    std::string composed;
    compose_url(url, composed);

    // One code point (U+0000-U+00FF) per byte: wide text always holds valid
    // code points, since it comes from decoded text.
    const std::wstring wide(reinterpret_cast<const unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(text.data()) + text.size());
    UrlValueW wurl;
    parse_url_w(wide, wurl);
    std::wstring wcomposed;
    compose_url_w(wurl, wcomposed);
    if (wurl.port != url.port) return false;

    // A malformed escape is copied, so decoding never lengthens the text and
    // never produces a NUL unless the input spelled "%00" or held one.
    const std::string decoded = url_decode(text, true);
    if (decoded.size() > text.size()) return false;
    if (decoded.find('\0') != std::string::npos && text.find('\0') == std::string::npos &&
        text.find("%00") == std::string::npos)
        return false;
    if (url_decode(url_encode(text), false) != text) return false;
    if (url_decode(url_encode_host(text), false) != text) return false;
    if (url_decode(url_encode_path_segment(text), false) != text) return false;
    url_decode_ansi(text);
    url_decode_w(text);
    url_escape_delimiters(text);

    std::map<std::string, std::string> query;
    parse_query(query, text);
    std::string built;
    build_query(query, built);
    std::map<std::wstring, std::wstring> wquery;
    parse_query_w(wquery, text);

    resolve_url("http://h/a/b.html?q#f", text);
    resolve_url(text, "../x/./y?z#w");

    // Escaping settles: the wire form of a wire form is the same text. The
    // first pass may still change the structure (composing drops an empty
    // user-info, so "x:@//h" comes back as "x://h"), hence three passes.
    std::string wire1, wire2, wire3;
    url_escape(wire1, text);
    url_escape(wire2, wire1);
    url_escape(wire3, wire2);
    if (wire2 != wire3) return false;
    url_escape(wire1, wide);
    url_escape(wire2, wire1);
    url_escape(wire3, wire2);
    if (wire2 != wire3) return false;

    url_unescape(text);
    url_unescape_w(text);
    url_from_wide(url_to_wide(text));
    return true;
}

}  // namespace qv_fuzz
