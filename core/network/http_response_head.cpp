/*
 * Reads an HTTP response head in steps that depend on each other. find_header_end tells how many
 * bytes form the block, parse_response_head cuts that block into a status line and raw name and
 * value pairs, and fill_response turns the pairs into typed fields, using the request's URL to
 * complete a relative location. The raw pairs keep their order and repeats, while the filled
 * response has one value for each lower-cased name. No state is kept between calls.
 */
#include "core/network/http_response_head.h"

#include "core/common/path.h"
#include "core/common/string_utils.h"
#include "core/common/url_value.h"

#include <algorithm>
#include <cstdio>

namespace Core_HTTPClient {

namespace {

constexpr const char* header_blanks = " \r\n\t";

std::string trimmed_lower(std::string text) {
    Core_Common::trim(text, header_blanks);
    Core_Common::to_lower(text);
    return text;
}

// The name must be given in lower case, as fill_response stores its keys that way. Null means the
// header is absent, which differs from a header present with an empty value.
const std::string* header(const std::map<std::string, std::string>& headers, const char* name) {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
}

}  // namespace

bool split_header_line(const std::string& line, std::string& name, std::string& value) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    Core_Common::trim(name, header_blanks);
    Core_Common::trim(value, header_blanks);
    return true;
}

std::size_t find_header_end(const char* data, std::size_t size) {
    // The last start position tried is 8192, but the bytes after it are checked against size, so a
    // terminator starting there still counts and the result can reach 8196.
    const std::size_t last = std::min(size, max_header_block + 1);
    for (std::size_t p = 0; p < last; ++p) {
        // The size checks keep the look-ahead inside the data. A terminator of which only a part
        // has arrived does not match, so the search has to be repeated once more bytes are there.
        if (p + 1 < size && ((data[p] == '\r' && data[p + 1] == '\r') || (data[p] == '\n' && data[p + 1] == '\n')))
            return p + 2;
        if (p + 3 < size && ((data[p] == '\r' && data[p + 1] == '\n' && data[p + 2] == '\r' && data[p + 3] == '\n') ||
                             (data[p] == '\n' && data[p + 1] == '\r' && data[p + 2] == '\n' && data[p + 3] == '\r')))
            return p + 4;
    }
    return 0;
}

bool parse_response_head(const std::string& block, http_response_head_t& out) {
    out = http_response_head_t();
    std::vector<std::string> lines;
    Core_Common::split(block, "\r\n", lines);
    // split keeps the piece after the last separator even when it is empty.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) return false;
    const std::string& status_line = lines.front();
    // Fixed positions: in "HTTP/1.1 200 OK" the version is at 5, the status at 9 and the reason at
    // 13. At least 13 characters are required, so substr(13) below stays in range; "HTTP/1.1 200"
    // is refused, and with one trailing space it passes with an empty reason.
    if (status_line.size() <= 12 || status_line.compare(0, 5, "HTTP/") != 0) return false;
    out.version = status_line.substr(5, 3);
    if (out.version != "1.0" && out.version != "1.1") return false;
    out.status = Core_Common::extract_int(status_line.substr(9, 3), 0);
    out.reason = status_line.substr(13);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string name, value;
        // A line without a colon is skipped and does not fail the head.
        if (split_header_line(lines[i], name, value)) out.headers.emplace_back(std::move(name), std::move(value));
    }
    return true;
}

std::wstring disposition_file_name(const std::string& value) {
    const std::size_t at = value.find("filename=");
    if (at == std::string::npos) return {};
    // 9 is the length of "filename=".
    const std::string rest = value.substr(at + 9);
    std::string name;
    const std::size_t open = rest.find('"');
    if (open == std::string::npos) {
        name = rest;
    } else {
        const std::size_t close = rest.find('"', open + 1);
        // The quoted text needs 2 characters: "ab" passes, while "a", an empty pair or a missing
        // closing quote gives no name.
        if (close == std::string::npos || close - open - 1 < 2) return {};
        name = rest.substr(open + 1, close - open - 1);
    }
    // Decoding has to come before the cut to the last element, so that an encoded separator counts
    // as one: "a%2Fb.txt" gives "b.txt".
    std::wstring decoded = Core_Common::url_decode_w(name);
    // Only the last element: a server never chooses the folder, and "." or
    // ".." give no name at all.
    for (wchar_t& c : decoded)
        if (c == L'\\') c = L'/';
    return Core_Common::path_file_name(Core_Common::path_t(decoded));
}

void fill_response(const http_response_head_t& head, const std::string& request_url, http_response_t& out) {
    out = http_response_t();
    out.version = head.version;
    out.status = head.status;
    out.reason = head.reason;
    // Assignment lets a later line overwrite an earlier one of the same name, whatever its case.
    for (const auto& line : head.headers) out.headers[Core_Common::to_lower_copy(line.first)] = line.second;

    if (const std::string* v = header(out.headers, "content-length")) {
        // Set by the header's presence alone: a value of "-5" leaves the length known and equal to
        // 0.
        out.length_known = true;
        // A negative length is no length of a body.
        const std::int64_t length = Core_Common::extract_number_i64(*v);
        out.content_length = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }
    if (const std::string* v = header(out.headers, "content-type")) out.content_type = *v;
    if (const std::string* v = header(out.headers, "content-encoding")) out.content_encoding = *v;
    if (const std::string* v = header(out.headers, "content-range")) {
        unsigned long long first = 0, last = 0, total = 0;
        if (std::sscanf(v->c_str(), "bytes %llu-%llu/%llu", &first, &last, &total) == 3) {
            out.range_valid = true;
            out.range_first = first;
            out.range_last = last;
            out.range_total = total;
        }
    }
    // For this flag and the next two the whole trimmed value is compared, in any case, so "
    // Chunked" matches.
    if (const std::string* v = header(out.headers, "transfer-encoding")) out.chunked = trimmed_lower(*v) == "chunked";
    if (const std::string* v = header(out.headers, "accept-ranges")) out.accept_ranges = trimmed_lower(*v) == "bytes";
    if (const std::string* v = header(out.headers, "connection")) out.close = trimmed_lower(*v) == "close";
    if (const std::string* v = header(out.headers, "etag")) out.etag = *v;
    if (const std::string* v = header(out.headers, "location")) {
        out.location = Core_Common::url_scheme(*v).empty() ? Core_Common::resolve_url(request_url, *v) : *v;
    }
    if (const std::string* v = header(out.headers, "content-disposition")) out.file_name = disposition_file_name(*v);
    if (const std::string* v = header(out.headers, "client-auth")) {
        const std::string mode = trimmed_lower(*v);
        out.client_auth_required = mode == "required" || mode == "request";
    }
}

}  // namespace Core_HTTPClient
