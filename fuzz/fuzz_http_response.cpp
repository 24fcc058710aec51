// Responses to the HTTP client: the head, then a body that is plain (with
// or without a length), chunked, or gzip-encoded, read by the client's own
// connection through its socket-free entry point and finished through the
// simple fetch that inflates a gzip body. The first input byte sets how many
// bytes arrive at a time (the receive buffer keeps what was not consumed, as
// the wire layer does), the second chooses HEAD and keep-alive. A complete
// body never holds more than its announced length.
#include "core/network/interface_http_client_simple.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

class FetchOwner : public Core_HTTPClient::InterfaceHTTPClientSimple {
public:
    void httpclient_visit_finished(Core_HTTPClient::http_result_t result) override {
        finished = true;
        last = std::move(result);
    }
    bool finished = false;
    Core_HTTPClient::http_result_t last;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = data[0] == 0 ? size : data[0];
    Core_HTTPClient::http_request_t request;
    request.url = "http://127.0.0.1:8080/dir/file.bin";
    request.method = data[1] & 1 ? "HEAD" : "GET";
    request.keep_alive = (data[1] & 2) != 0;
    request.accept_encoding = "gzip";
    FetchOwner owner;
    Core_HTTPClient::http_connection_t& connection = owner.client().connection();
    connection.expect_response(request);

    const char* bytes = reinterpret_cast<const char*>(data) + 2;
    const std::size_t length = size - 2;
    std::string buffer;
    bool failed = false;
    for (std::size_t offset = 0; offset < length && !failed && !owner.finished; offset += step) {
        buffer.append(bytes + offset, std::min(step, length - offset));
        const std::int32_t used = connection.receive_plain(buffer.data(), buffer.size());
        if (used < 0) {
            failed = true;
        } else {
            if (static_cast<std::size_t>(used) > buffer.size()) std::abort();
            buffer.erase(0, static_cast<std::size_t>(used));
        }
    }
    const Core_HTTPClient::http_result_t mid = connection.result();
    if (mid.body.complete && mid.response.length_known && mid.body.data &&
        mid.body.data->size() > mid.response.content_length)
        std::abort();
    if (!owner.finished) connection.on_wire_close(nullptr, {});
    return 0;
}
