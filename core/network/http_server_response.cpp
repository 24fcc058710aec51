/*
 * Turns a filled-in http_server_response_t into the text of its head. response_headers gathers the
 * lines in a map, where a later assignment to a name replaces an earlier one, and
 * format_response_head puts the status line before them and the empty line after. Line breaks are
 * removed only while formatting, so the map still holds the text as the handler gave it.
 */
#include "core/network/http_server_response.h"

#include "core/common/string_utils.h"

namespace Core_HTTPServer {

namespace {

struct phrase_t {
    int status;
    const char* text;
};

const phrase_t phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Unused"},
    {307, "Temporary Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
};

// Works on its own copy, so the response keeps its text; "a", CR LF, "b" becomes "ab".
std::string without_line_breaks(std::string text) {
    Core_Common::replace_all(text, "\r", "");
    Core_Common::replace_all(text, "\n", "");
    return text;
}

}  // namespace

// The result is a string literal, so callers may keep the pointer.
const char* reason_phrase(int status) {
    for (const phrase_t& p : phrases)
        if (p.status == status) return p.text;
    return "Unknown";
}

std::map<std::string, std::string> response_headers(const http_server_response_t& response) {
    std::map<std::string, std::string> h;
    // A streamed body announces its full length before its pieces exist, so the source has to
    // produce exactly total_length bytes.
    h["Content-Length"] = Core_Common::to_string(
        response.body_source ? response.body_source->total_length
                             : static_cast<unsigned long long>(response.body.size()));
    if (!response.content_type.empty()) h["Content-Type"] = response.content_type;
    if (response.gzip) h["Content-Encoding"] = "gzip";
    // The last position is inclusive: 0, 499 and 1234 give "bytes 0-499/1234".
    if (response.content_range)
        h["Content-Range"] = "bytes " + Core_Common::to_string(response.range_first) + "-" +
                             Core_Common::to_string(response.range_last) + "/" +
                             Core_Common::to_string(response.range_total);
    if (response.accept_ranges) h["Accept-Ranges"] = "bytes";
    if (response.close) h["Connection"] = "close";
    // An empty cache_control leaves out all three headers, not just the first.
    if (!response.cache_control.empty()) {
        h["Cache-Control"] = response.cache_control;
        h["Pragma"] = response.cache_control;
        h["Expires"] = "-1";
    }
    if (!response.location.empty()) h["Location"] = response.location;
    if (!response.set_cookie.empty()) h["Set-Cookie"] = response.set_cookie;
    if (!response.attachment_name.empty()) {
        // A quote inside the name would end the quoted file name early.
        std::string name = Core_Common::wide_to_utf8(response.attachment_name);
        // The name a"b.txt goes out as a_b.txt.
        Core_Common::replace_all(name, "\"", "_");
        h["Content-Disposition"] = "attachment; filename=\"" + name + "\"";
    }
    // The challenge goes with each 401, under a default realm when the handler set none.
    if (response.status == 401)
        h["WWW-Authenticate"] =
            "Basic realm=\"" + (response.realm.empty() ? std::string("Default Realm") : response.realm) + "\"";
    if (response.client_auth_required) h["Client-Auth"] = "required";
    // Must stay last, so that a handler's header wins over the one set above. The map compares
    // names with their case: only "Content-Type" spelled exactly so replaces that line, another
    // spelling adds a second one.
    for (const auto& [name, value] : response.extra_headers) h[name] = value;
    return h;
}

std::string format_response_head(const http_server_response_t& response) {
    // Version "1.0" and status 200 give "HTTP/1.0 200 OK".
    std::string head = "HTTP/" + without_line_breaks(response.version) + " " +
                       Core_Common::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    // Names are cleaned as well as values, since extra_headers supplies both; each pair thus stays
    // on one line.
    for (const auto& [name, value] : response_headers(response))
        head += without_line_breaks(name) + ": " + without_line_breaks(value) + "\r\n";
    head += "\r\n";
    return head;
}

}  // namespace Core_HTTPServer
