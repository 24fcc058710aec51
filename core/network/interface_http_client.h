#pragma once
// Base of every owner of an HTTP request stream: it owns one connection and
// implements the callbacks through which the connection reports each stage.
// The callbacks run on the core's thread, inside the wire layer's events;
// an owner may start or close a request there but must not destroy itself.
#include "core/network/http_connection.h"

#include <memory>
#include <string>

namespace Core_HTTPClient {

class InterfaceHTTPClient {
public:
    InterfaceHTTPClient();
    // Closes the connection silently.
    virtual ~InterfaceHTTPClient();
    InterfaceHTTPClient(const InterfaceHTTPClient&) = delete;
    InterfaceHTTPClient& operator=(const InterfaceHTTPClient&) = delete;

    // See http_connection_t::visit and http_connection_t::close.
    bool visit(const http_request_t& request) { return connection_->visit(request); }
    void close() { connection_->close(); }
    http_result_t get_result() const { return connection_->result(); }
    http_connection_t& connection() { return *connection_; }
    const http_connection_t& connection() const { return *connection_; }

    // The request is about to be sent: text holds the formatted head, and
    // whatever it holds afterwards is what goes out.
    virtual void on_request(const http_request_t& request, const http_request_head_t& head, std::string& text) = 0;
    // The response head arrived: true reads the body, false ends the request
    // with code 6 ("HTTP unsuitable status code").
    virtual bool on_response_header(const http_response_t& response, const http_response_head_t& head,
                                    const std::string& header_text) = 0;
    // After every batch of body bytes and at the end of the body; false
    // closes the link.
    virtual bool on_response_data(http_body_t& body) = 0;
    // The link closed while still connecting (the connect failed).
    virtual void on_disconnected() = 0;
    // The link closed after it had connected: the request completed or
    // failed; the result's error tells which.
    virtual void on_finished() = 0;

private:
    std::unique_ptr<http_connection_t> connection_;
};

}  // namespace Core_HTTPClient
