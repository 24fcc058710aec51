#pragma once
// One HTTP/1.1 or HTTPS request at a time over one wire link (the HTTP
// client's protocol slot): the request text built from an http_request_t,
// the response head parsed into an http_response_t, the body gathered
// (plain with or without a length, or chunked), each stage reported to the
// owning InterfaceHTTPClient. A kept-alive link takes the next request to
// the same scheme, host and port once the previous response is complete.
//
// Everything runs on the core's thread; the client has no timer of its own
// (an idle link ends by the socket layer's time-out). Owners may call visit
// and close from inside their callbacks.
#include "core/common/url_value.h"
#include "core/network/http_request_head.h"
#include "core/network/http_response_head.h"
#include "core/network/http_result.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_HTTPClient {

class InterfaceHTTPClient;
class TLSBioSession;

class http_connection_t {
public:
    // Bytes a body may hold at once unless the owner sets another limit;
    // owners that stream take bytes out of the holder as they arrive.
    static constexpr std::uint64_t default_max_body_size = 64ull << 20;
    // A chunk-size or trailer line longer than this is broken.
    static constexpr std::size_t max_chunk_line = 4096;

    explicit http_connection_t(InterfaceHTTPClient* owner);
    // Closes silently.
    ~http_connection_t();
    http_connection_t(const http_connection_t&) = delete;
    http_connection_t& operator=(const http_connection_t&) = delete;

    // Starts the request: on the kept-alive link when it may be reused, else
    // on a new link. False, and no callback follows, when the scheme is
    // neither http nor https (any case), the URL names no host, or the wire
    // layer is stopped.
    bool visit(const http_request_t& request);
    // Aborts silently: the link closes, the request, response, body, address
    // and error are reset, and no callback follows.
    void close();

    http_result_t result() const;
    int state() const { return state_; }
    const http_request_t& request() const { return request_; }
    const http_response_t& response() const { return response_; }
    const boost::system::error_code& error() const { return error_; }

    // More body bytes than this held at once end the request with code 3
    // ("HTTP response too large"); 0 = no limit.
    void set_max_body_size(std::uint64_t bytes) { max_body_size_ = bytes; }
    std::uint64_t max_body_size() const { return max_body_size_; }

    // Reads a response without a link: the connection takes `request` as
    // sent and awaits its response, and receive_plain parses bytes as if
    // they had arrived on a plain link (the bytes taken, or -1 when the
    // response failed). on_wire_close(nullptr, {}) ends it like a server
    // closing. Used to replay captured responses through the same parser.
    void expect_response(const http_request_t& request);
    std::int32_t receive_plain(const char* data, std::size_t size) { return parse(data, size); }

    // The wire layer's client adaptor calls these.
    void on_wire_connected(Core_Wire::WireLinkLayer* link);
    void on_wire_connect_failed(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error);
    std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                  std::uint32_t fresh);
    void on_wire_close(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error);

private:
    enum chunk_phase_enum { chunk_size_line, chunk_data, chunk_trailer, chunk_end_lines };

    void reset_request_parts();
    void reset_response();
    bool can_reuse(const Core_Common::UrlValue& url) const;
    // Sends the request head (and the POST body); false when TLS failed.
    bool send_request();
    void send_bytes(const char* data, std::size_t size);
    // Runs the response parser over received plaintext: the bytes consumed,
    // or -1 to close the link.
    std::int32_t parse(const char* data, std::size_t size);
    std::int32_t parse_head(const char* data, std::size_t size, std::size_t& pos);
    // Takes body bytes from data + pos; false (error_ set) on broken framing
    // or a body over the limit.
    bool read_body(const char* data, std::size_t size, std::size_t& pos, bool& progressed);
    // A line within max_chunk_line bytes: 1 found (eol = its length without
    // CR LF), 0 not complete yet, -1 too long.
    static int find_line_end(const char* data, std::size_t size, std::size_t& eol);
    bool read_chunked(const char* data, std::size_t size, std::size_t& pos, bool& progressed);
    void append_body(const char* data, std::size_t size);
    void finish_body();
    std::int32_t fail(int code);
    void abort_link();

    InterfaceHTTPClient* owner_;
    Core_Wire::WireLinkLayer* link_ = nullptr;
    std::uint32_t remote_ip_ = 0;
    std::uint16_t remote_port_ = 0;
    boost::system::error_code error_;
    int state_ = http_state_idle;
    http_request_t request_;
    Core_Common::UrlValue url_;
    http_response_t response_;
    http_body_t body_;
    bool https_ = false;
    std::unique_ptr<TLSBioSession> tls_;
    std::uint64_t max_body_size_ = default_max_body_size;

    // The request head went out and its response is awaited or being read.
    bool awaiting_response_ = false;
    // The owner's on_response_data asked to close.
    bool closed_by_owner_ = false;
    // A HEAD request, or a status that never carries a body (204, 304).
    bool no_body_ = false;
    chunk_phase_enum chunk_phase_ = chunk_size_line;
    std::uint64_t chunk_left_ = 0;
    // Changes whenever the request in progress is replaced or dropped, so
    // that the parser stops when an owner's callback did so.
    std::uint64_t generation_ = 0;
    // Changes whenever the link is dropped or replaced.
    std::uint64_t link_serial_ = 0;
};

}  // namespace Core_HTTPClient
