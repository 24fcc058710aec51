#include "core/network/http_server_impl.h"

#include "core/common/compression.h"
#include "core/common/core_globals.h"
#include "core/common/string_utils.h"
#include "core/network/interface_http_server.h"
#include "core/network/interface_socket.h"
#include "core/network/wire_link_calls.h"
#include "core/network/wire_link_layer.h"

#include <algorithm>
#include <vector>

namespace Core_HTTPServer {

using Core_Wire::wire_close_after_send;
using Core_Wire::wire_close_now;

std::size_t HTTPServerImpl::bytes_held_total_ = 0;

HTTPServerImpl::~HTTPServerImpl() { hold(0); }

bool HTTPServerImpl::streaming() const {
    return response_.body_source && response_.body_source->produced < response_.body_source->total_length;
}

std::int32_t HTTPServerImpl::on_wire_received(Core_Wire::WireLinkLayer*, const char* data, std::uint32_t length,
                                              std::uint32_t) {
    // The next request waits until the streamed body before it is sent.
    if (streaming()) return 0;
    await_request();
    std::uint32_t used = 0;
    if (state_ == reading_head) {
        const std::size_t head_length = find_request_head_end(data, length);
        if (head_length == 0) return length > max_request_head || !hold(length) ? refuse() : 0;
        used = static_cast<std::uint32_t>(head_length);
        Core_Wire::get_peer_address(link_, this, request_.peer_ip, request_.peer_port);
        request_.local_port = link_->local_port();
        if (!parse_request_head(std::string(data, head_length), Core_Socket::get_listen_port(), request_))
            return refuse();
        if (request_.method != "POST") return answer(static_cast<std::int32_t>(used));
        if (answered_from_head()) return send_answer(static_cast<std::int32_t>(used));
        const auto length_header = request_.headers.find("content-length");
        if (length_header == request_.headers.end() || !Core_Common::core_globals.http_request_bodies_allowed ||
            !body_taken())
            return refuse();
        const int announced = Core_Common::extract_int(length_header->second, 0);
        // A negative length is as unreadable as one above the limit.
        if (announced < 0 || static_cast<std::uint32_t>(announced) > max_request_body) return refuse();
        body_length_ = static_cast<std::uint32_t>(announced);
        state_ = reading_body;
    }
    const std::uint32_t take = std::min<std::uint32_t>(length - used,
                                                       body_length_ - static_cast<std::uint32_t>(request_.body.size()));
    if (!hold(request_.body.size() + take)) return refuse();
    request_.body.append(data + used, take);
    used += take;
    if (request_.body.size() < body_length_) return static_cast<std::int32_t>(used);
    if (request_.content_type == "application/x-www-form-urlencoded") {
        Core_Common::parse_query(request_.form, request_.body);
        Core_Common::parse_query_w(request_.form_w, request_.body);
    }
    state_ = reading_head;
    return answer(static_cast<std::int32_t>(used));
}

bool HTTPServerImpl::body_taken() const {
    InterfaceHTTPServer* server = InterfaceHTTPServer::instance();
    if (!server) return false;
    const std::vector<InterfaceHTTPServerHandler*>& handlers = server->handlers();
    return std::any_of(handlers.begin(), handlers.end(),
                       [this](InterfaceHTTPServerHandler* handler) { return handler->takes_request_body(request_); });
}

bool HTTPServerImpl::hold(std::size_t bytes) {
    const std::size_t others = bytes_held_total_ - bytes_held_;
    if (bytes > bytes_held_ && others + bytes > max_request_bytes_held) return false;
    bytes_held_total_ = others + bytes;
    bytes_held_ = bytes;
    return true;
}

void HTTPServerImpl::await_request() {
    // While an answer is still going out the client is not the one late.
    if (deadline_.is_armed() || answer_unsent_) return;
    deadline_.set_timer_seconds(request_deadline_seconds, false, "HTTPServerImpl::on_request_deadline",
                                [this] { on_request_deadline(); });
}

void HTTPServerImpl::on_request_deadline() {
    // The wire layer's close deletes this object.
    Core_Wire::wire_abort(link_, this);
}

std::int32_t HTTPServerImpl::answer(std::int32_t consumed) {
    InterfaceHTTPServer* server = InterfaceHTTPServer::instance();
    if (!server) return refuse();
    // A handler may register or unregister handlers while it runs.
    const std::vector<InterfaceHTTPServerHandler*> handlers = server->handlers();
    bool taken = false;
    for (InterfaceHTTPServerHandler* handler : handlers)
        if ((taken = handler->on_http_request(request_, response_))) break;
    if (!taken) return refuse();
    return send_answer(consumed);
}

bool HTTPServerImpl::answered_from_head() {
    InterfaceHTTPServer* server = InterfaceHTTPServer::instance();
    if (!server) return false;
    const std::vector<InterfaceHTTPServerHandler*> handlers = server->handlers();
    for (InterfaceHTTPServerHandler* handler : handlers) {
        if (!handler->on_http_request_head(request_, response_)) continue;
        // The body was not read: nothing more of this connection is.
        response_.close = true;
        return true;
    }
    return false;
}

std::int32_t HTTPServerImpl::send_answer(std::int32_t consumed) {
    // The request is whole: the next one's time starts once this answer has
    // gone out.
    deadline_.cancel();
    hold(0);
    if (request_.accept_encoding.find("gzip") == std::string::npos || response_.body_source) response_.gzip = false;
    if (!(!response_.close && request_.version != "1.0" && request_.keep_alive && request_.method != "POST"))
        response_.close = true;
    // A body that cannot be compressed goes out as it is, not labelled gzip.
    if (response_.gzip && !Core_Common::gzip_buffer(response_.body)) response_.gzip = false;
    if (!joined_group_ && response_.wire_group != 0) {
        Core_Wire::join_group(link_, this, response_.wire_group);
        response_.wire_group = 0;
        joined_group_ = true;
    }

    const std::string head = format_response_head(response_);
    Core_Wire::wire_send(link_, this, head.data(), static_cast<std::uint32_t>(head.size()), false);
    if (response_.body_source) {
        if (!send_next_piece()) return wire_close_now;
    } else {
        Core_Wire::wire_send(link_, this, response_.body.data(), static_cast<std::uint32_t>(response_.body.size()),
                             false);
    }
    // A streamed body goes on from on_wire_sent.
    if (streaming()) return consumed;
    if (response_.close) return wire_close_after_send;
    reset();
    kept_open_ = true;
    // The next request's time starts once this answer has gone out (from
    // on_wire_sent): a large page to a slow client is not cut mid-body.
    answer_unsent_ = true;
    return consumed;
}

std::int32_t HTTPServerImpl::refuse() const {
    // Nothing is answered, but a response already written for an earlier
    // request of the connection (it may still wait to be sent) goes out
    // first.
    return kept_open_ ? wire_close_after_send : wire_close_now;
}

bool HTTPServerImpl::send_next_piece() {
    InterfaceHTTPBodySource& source = *response_.body_source;
    Core_Common::vector_buffer piece;
    if (!source.read_next(request_, response_, piece) || piece.empty()) return false;
    // More than announced would contradict the Content-Length already sent.
    if (piece.size() > source.total_length - source.produced) return false;
    source.produced += piece.size();
    Core_Wire::wire_send(link_, this, piece.data(), static_cast<std::uint32_t>(piece.size()), false);
    return true;
}

void HTTPServerImpl::on_wire_sent(Core_Wire::WireLinkLayer*) {
    if (streaming()) {
        if (!send_next_piece()) {
            response_.body_source.reset();
            Core_Wire::wire_abort(link_, this);
        }
        return;
    }
    // Every answer queued has gone out: the client's turn, and the next
    // request's time, start now.
    answer_unsent_ = false;
    if (response_.body_source) {
        // The streamed body is complete and sent: the connection ends here or
        // starts over with fresh records for the next request.
        if (response_.close) {
            Core_Wire::wire_abort(link_, this);
            return;
        }
        reset();
        kept_open_ = true;
    }
    await_request();
    Core_Wire::wire_resume_receive(link_, this);
}

void HTTPServerImpl::reset() {
    request_ = http_server_request_t();
    response_ = http_server_response_t();
    body_length_ = 0;
}

}  // namespace Core_HTTPServer
