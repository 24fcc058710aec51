#pragma once
// The core's one URL layer: a record that splits an address into its parts,
// a parser and a composer in narrow and wide text, percent-encoding and
// -decoding, query strings, and the two conversions between the wire form of
// an address (ASCII, percent-encoded UTF-8) and its display form (readable
// text, wide or in the ANSI code page).
//
// Nothing here rejects an address or reports an error: every input gives some
// record. All functions are stateless and may run on any thread.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Core_Common {

struct UrlValue {
    std::string scheme;            // as written, case kept
    std::string separator = "//";  // "//" or empty
    std::string user;              // raw, never decoded
    std::string password;          // raw
    std::string host;              // keeps ":x" when the port text is not numeric
    std::uint16_t port = 0;        // 0 = none
    std::string path;              // with its leading "/" or "\" when there is one
    std::string query;             // without the "?"
    std::string fragment;          // with its leading "#"
};

struct UrlValueW {
    std::wstring scheme;
    std::wstring separator = L"//";
    std::wstring user;
    std::wstring password;
    std::wstring host;
    std::uint16_t port = 0;
    std::wstring path;
    std::wstring query;
    std::wstring fragment;
};

// Parsing resets `out` first; composing clears `out` first.
void parse_url(const std::string& text, UrlValue& out);
void parse_url_w(const std::wstring& text, UrlValueW& out);
void compose_url(const UrlValue& url, std::string& out);
void compose_url_w(const UrlValueW& url, std::wstring& out);

// Position of the scheme colon: the first ":" when it comes before the first
// "?"; npos otherwise. The characters before it are not checked.
std::size_t find_scheme_end(const std::string& text);
std::size_t find_scheme_end(const std::wstring& text);
std::string url_scheme_raw(const std::string& text);  // as written, empty when none
std::string url_scheme(const std::string& text);      // lower-cased
std::wstring url_scheme_raw_w(const std::wstring& text);
std::wstring url_scheme_w(const std::wstring& text);

// Resolves a reference without a scheme against a base address.
std::string resolve_url(const std::string& base, const std::string& reference);

// Percent-encoders: "%" and two upper-case hex digits for every byte not
// kept; bytes 0x80-0xFF are never kept.
std::string url_encode(const std::string& text);               // keeps A-Z a-z 0-9 - . _ ~
std::string url_encode_host(const std::string& text);          // also ! $ & ' ( ) * + , ; =
std::string url_encode_path_segment(const std::string& text);  // also ! $ & ( ) * + , ; = : @
std::string url_escape_delimiters(const std::string& text);    // only # / : ? @ encoded
std::string url_escape_delimiters_w(const std::wstring& text);  // of the UTF-8 of the text

// Percent-decoding. A "%" that is not followed by two hexadecimal digits is
// copied as it stands: decoded names become file names, so a malformed escape
// must never turn into a NUL or control byte.
std::string url_decode(const std::string& text, bool plus_is_blank);
// Decoded, then UTF-8 to ANSI; the undecoded text when that gives nothing.
std::string url_decode_ansi(const std::string& text);
// Decoded, then strict UTF-8 to wide; the undecoded text read in the ANSI
// code page when that gives nothing.
std::wstring url_decode_w(const std::string& text);

// Query strings. A repeated name keeps its last value under the bare name and
// every value under name[0], name[1], ...
void parse_query(std::map<std::string, std::string>& out, const std::string& query);
void parse_query_w(std::map<std::wstring, std::wstring>& out, const std::string& query);
void build_query(const std::map<std::string, std::string>& items, std::string& out);
void build_query_list(const std::vector<std::pair<std::string, std::string>>& items,
                      std::string& out);

// Display form (ANSI or wide text) to wire form: host and path pieces are
// decoded, then percent-encoded as UTF-8. Idempotent on wire forms.
void url_escape(std::string& out, const std::string& ansi_text);
void url_escape(std::string& out, const std::wstring& text);
std::string url_escaped(const std::string& ansi_text);
std::string url_escape_w(const std::wstring& text);
std::string url_from_wide(const std::wstring& text);
std::string url_wide_to_narrow(const std::wstring& text);

// Wire form to display form: host and path pieces decoded ("#" in the path
// stays "%23" except for "file" addresses); query and fragment untouched.
std::string url_unescape(const std::string& wire_text);
std::wstring url_unescape_w(const std::string& wire_text);
std::wstring url_to_wide(const std::string& wire_text);

}  // namespace Core_Common
