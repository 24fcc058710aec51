// Form submissions to the remote panel: url-encoded and multipart bodies.
// The first input byte picks the content type (and a multipart boundary is
// taken from the body's first line when there is one); the file name kept
// for an upload is always one plain path element.
#include "core/network/http_form.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string content_type = "application/x-www-form-urlencoded";
    if (data[0] & 1) {
        // "--boundary\r\n" opens a multipart body; its boundary is what the
        // header would announce.
        std::string boundary = "x";
        if (body.rfind("--", 0) == 0) {
            const std::size_t end = body.find_first_of("\r\n");
            boundary = body.substr(2, end == std::string::npos ? std::string::npos : end - 2);
        }
        content_type = (data[0] & 2 ? "multipart/form-data; boundary=\"" + boundary + "\""
                                    : "multipart/form-data; boundary=" + boundary);
    }
    Core_HTTPClient::http_form_t form;
    Core_HTTPClient::parse_post_form_data(form, content_type, body);
    const std::string& name = form.file_name;
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos)
        std::abort();
    return 0;
}
