#pragma once
// The body of an HTML form submission as named fields and at most one
// uploaded file: url-encoded forms, and multipart forms laid out the way
// browsers send them. The multipart reader is strict and stops at the first
// part it cannot read, keeping the parts before it.
#include <map>
#include <string>

namespace Core_HTTPClient {

struct http_form_t {
    std::map<std::string, std::string> fields;
    // The same fields with names and values read as UTF-8.
    std::map<std::wstring, std::wstring> wide_fields;
    std::string file_data;  // binary
    // The uploaded file's own name: the last element of what the browser
    // sent, never "." or "..", so it cannot lead out of a folder it is
    // saved in.
    std::string file_name;
    std::string file_field_name;

    void clear();
};

// Empties the form, then fills it from a body of the content type
// "application/x-www-form-urlencoded" (exactly) or "multipart/form-data;"
// with its boundary parameter. Any other content type, or an unreadable
// body, leaves the form empty or partly filled; nothing is reported.
void parse_post_form_data(http_form_t& form, const std::string& content_type, const std::string& body);

}  // namespace Core_HTTPClient
