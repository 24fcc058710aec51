#pragma once
// A parsed HTTP response head, with the fields the client and its owners
// read taken out of the header lines.
#include <cstdint>
#include <map>
#include <string>

namespace Core_HTTPClient {

struct http_response_t {
    std::string version;  // "1.0" or "1.1"
    int status = 0;
    std::string reason;
    // Lower-cased name to value; a repeated name keeps its last value.
    std::map<std::string, std::string> headers;
    // A content-length header was present, or the last chunk arrived.
    bool length_known = false;
    // content-length (its first number, 0 when none); the received total once
    // the last chunk arrived.
    std::uint64_t content_length = 0;
    std::string content_type;
    std::string content_encoding;  // as received
    bool range_valid = false;      // content-range read as "bytes first-last/total"
    std::uint64_t range_first = 0;
    std::uint64_t range_last = 0;
    std::uint64_t range_total = 0;
    bool chunked = false;        // transfer-encoding "chunked"
    bool accept_ranges = false;  // accept-ranges "bytes"
    bool close = false;          // connection "close"
    std::string etag;
    // Absolute: a location without a scheme is resolved against the request.
    std::string location;
    // From content-disposition: decoded, last path element only.
    std::wstring file_name;
    // The client-auth header said "required" or "request".
    bool client_auth_required = false;
};

}  // namespace Core_HTTPClient
