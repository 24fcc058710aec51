// Feeds arbitrary text to the URL layer: parsing, composing, the encoders and
// decoders, query strings, resolution and the wire/display conversions.
// Besides memory errors it checks the properties the rest of the core relies
// on: the wire form is stable, and decoding never invents bytes.
#include "core/common/url_value.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

using namespace Core_Common;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    UrlValue url;
    parse_url(text, url);
    std::string composed;
    compose_url(url, composed);

    // One code point (U+0000-U+00FF) per byte: wide text always holds valid
    // code points, since it comes from decoded text.
    const std::wstring wide(data, data + size);
    UrlValueW wurl;
    parse_url_w(wide, wurl);
    std::wstring wcomposed;
    compose_url_w(wurl, wcomposed);
    check(wurl.port == url.port);

    // A malformed escape is copied, so decoding never lengthens the text and
    // never produces a NUL unless the input spelled "%00" or held one.
    const std::string decoded = url_decode(text, true);
    check(decoded.size() <= text.size());
    if (decoded.find('\0') != std::string::npos)
        check(text.find('\0') != std::string::npos || text.find("%00") != std::string::npos);
    check(url_decode(url_encode(text), false) == text);
    check(url_decode(url_encode_host(text), false) == text);
    check(url_decode(url_encode_path_segment(text), false) == text);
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
    check(wire2 == wire3);
    url_escape(wire1, wide);
    url_escape(wire2, wire1);
    url_escape(wire3, wire2);
    check(wire2 == wire3);

    url_unescape(text);
    url_unescape_w(text);
    url_from_wide(url_to_wide(text));
    return 0;
}
