#include "core/network/http_form.h"

#include "core/common/string_utils.h"
#include "core/common/url_value.h"

namespace Core_HTTPClient {

namespace {

const std::string crlf = "\r\n";
const char* const blanks = " \t";
const std::string multipart_prefix = "multipart/form-data;";
const std::string disposition_prefix = "content-disposition:";
const std::string type_prefix = "content-type:";

bool crlf_at(const std::string& body, std::size_t at) {
    return at <= body.size() && body.compare(at, crlf.size(), crlf) == 0;
}

// The line [begin, end) begins with prefix (given in lower case), compared
// without regard to case.
bool line_begins_with(const std::string& body, std::size_t begin, std::size_t end, const std::string& prefix) {
    if (end - begin < prefix.size()) return false;
    return Core_Common::to_lower_copy(body.substr(begin, prefix.size())) == prefix;
}

// Parameters of a header value: items separated by ';' or a line break,
// name and value by '='.
std::map<std::string, std::string> parameters(const std::string& text) {
    std::map<std::string, std::string> out;
    Core_Common::parse_key_values(text, out, ";\r\n", "=", blanks);
    return out;
}

// The parameter's value without its double quotes; false when it is missing
// or not quoted.
bool quoted_parameter(const std::map<std::string, std::string>& items, const std::string& name, std::string& out) {
    const auto it = items.find(name);
    if (it == items.end()) return false;
    const std::string& value = it->second;
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
    out = value.substr(1, value.size() - 2);
    return true;
}

// Some browsers send the whole path of the chosen file ("C:\dir\a.torrent");
// only its last element is the file's name.
std::string upload_file_name(const std::string& sent) {
    const std::size_t slash = sent.find_last_of("/\\");
    std::string name = slash == std::string::npos ? sent : sent.substr(slash + 1);
    if (name == "." || name == "..") name.clear();
    return name;
}

void parse_multipart(http_form_t& form, const std::string& content_type, const std::string& body) {
    const auto type_parameters = parameters(content_type);
    const auto boundary_it = type_parameters.find("boundary");
    // An empty boundary would be found everywhere.
    if (boundary_it == type_parameters.end() || boundary_it->second.empty()) return;
    const std::string& boundary = boundary_it->second;
    const std::string delimiter = boundary + crlf;

    std::size_t p = 0;
    while (p < body.size()) {
        const std::size_t mark = body.find(delimiter, p);
        if (mark == std::string::npos) return;
        const std::size_t line_begin = mark + delimiter.size();
        const std::size_t line_end = body.find(crlf, line_begin);
        if (line_end == std::string::npos || line_end == line_begin) return;
        if (!line_begins_with(body, line_begin, line_end, disposition_prefix)) return;
        const auto disposition = parameters(
            body.substr(line_begin + disposition_prefix.size(), line_end - line_begin - disposition_prefix.size()));
        const std::size_t next_line = line_end + crlf.size();

        if (disposition.find("filename") == disposition.end()) {
            // A plain field: the disposition line, an empty line, the value
            // up to the next line break.
            std::string name;
            if (!quoted_parameter(disposition, "name", name)) return;
            if (!crlf_at(body, next_line)) return;
            const std::size_t value_begin = next_line + crlf.size();
            const std::size_t value_end = body.find(crlf, value_begin);
            if (value_end == std::string::npos) return;
            const std::string value = body.substr(value_begin, value_end - value_begin);
            form.fields[name] = value;
            form.wide_fields[Core_Common::utf8_to_wide(name)] = Core_Common::utf8_to_wide(value);
            p = value_end + crlf.size();
            continue;
        }

        // A file: the disposition line, a Content-Type line, an empty line,
        // the data up to the line break in front of the next boundary.
        std::string file_name;
        std::string field_name;
        if (!quoted_parameter(disposition, "filename", file_name)) return;
        if (!quoted_parameter(disposition, "name", field_name)) return;
        const std::size_t type_end = body.find(crlf, next_line);
        if (type_end == std::string::npos || type_end == next_line) return;
        if (!line_begins_with(body, next_line, type_end, type_prefix)) return;
        if (!crlf_at(body, type_end + crlf.size())) return;
        const std::size_t data_begin = type_end + 2 * crlf.size();
        const std::size_t next_mark = body.find(boundary, data_begin);
        if (next_mark == std::string::npos || next_mark < crlf.size()) return;
        const std::size_t data_end = body.rfind(crlf, next_mark - crlf.size());
        if (data_end == std::string::npos || data_end < data_begin) return;
        form.file_data = body.substr(data_begin, data_end - data_begin);
        form.file_name = upload_file_name(file_name);
        form.file_field_name = field_name;
        p = data_end + crlf.size();
    }
}

}  // namespace

void http_form_t::clear() {
    fields.clear();
    wide_fields.clear();
    file_data.clear();
    file_name.clear();
    file_field_name.clear();
}

void parse_post_form_data(http_form_t& form, const std::string& content_type, const std::string& body) {
    form.clear();
    if (content_type == "application/x-www-form-urlencoded") {
        Core_Common::parse_query(form.fields, body);
        Core_Common::parse_query_w(form.wide_fields, body);
    } else if (content_type.compare(0, multipart_prefix.size(), multipart_prefix) == 0) {
        parse_multipart(form, content_type, body);
    }
}

}  // namespace Core_HTTPClient
