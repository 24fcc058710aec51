#pragma once
// Reading a response head: finding the end of the header block, parsing the
// status line and header lines as received, and filling an http_response_t.
#include "core/network/http_response.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Core_HTTPClient {

struct http_response_head_t {
    std::string version;
    int status = 0;
    std::string reason;
    // As received, in order.
    std::vector<std::pair<std::string, std::string>> headers;
};

// A header block longer than this without its end fails the response.
constexpr std::size_t max_header_block = 8192;

// A "Name: value" line cut at its first ':', both parts trimmed of blanks,
// CR, LF and tabs; false for a line without ':'.
bool split_header_line(const std::string& line, std::string& name, std::string& value);

// Length of the header block at the start of data (its terminator
// included), or 0 when its end has not arrived. The first position that
// starts CR CR, LF LF, CR LF CR LF or LF CR LF CR ends it; only positions
// within the first max_header_block + 1 bytes are looked at, so that a
// block may never grow past the limit.
std::size_t find_header_end(const char* data, std::size_t size);

// Parses the status line and header lines; false when the status line is
// not "HTTP/1.0" or "HTTP/1.1" followed by a status and a reason.
bool parse_response_head(const std::string& block, http_response_head_t& out);

// The response fields from a parsed head; request_url resolves a relative
// location.
void fill_response(const http_response_head_t& head, const std::string& request_url, http_response_t& out);

// The file name a content-disposition value names: the quoted text after
// "filename=" (at least 2 characters between the quotes), or the rest of the
// value when no quote follows; percent-decoded, last path element only.
std::wstring disposition_file_name(const std::string& value);

}  // namespace Core_HTTPClient
