#include "core/network/http_connection.h"

#include "core/network/httpclient_category.h"
#include "core/network/interface_http_client.h"
#include "core/network/interface_http_client_protocol.h"
#include "core/network/interface_wire.h"
#include "core/network/proxy_settings.h"
#include "core/network/redirect_rule.h"
#include "core/network/tls_bio_session.h"
#include "core/network/wire_link_calls.h"

#include "core/common/byte_values.h"
#include "core/common/string_utils.h"

#include <algorithm>
#include <cerrno>

namespace Core_HTTPClient {

http_connection_t::http_connection_t(InterfaceHTTPClient* owner) : owner_(owner) {}

http_connection_t::~http_connection_t() { close(); }

void http_connection_t::reset_response() {
    response_ = http_response_t();
    body_ = http_body_t();
    awaiting_response_ = false;
    closed_by_owner_ = false;
    no_body_ = false;
    chunk_phase_ = chunk_size_line;
    chunk_left_ = 0;
    ++generation_;
}

void http_connection_t::reset_request_parts() {
    request_ = http_request_t();
    url_ = Core_Common::UrlValue();
    reset_response();
    remote_ip_ = 0;
    remote_port_ = 0;
    error_.clear();
}

bool http_connection_t::can_reuse(const Core_Common::UrlValue& url) const {
    // Only a link whose last response is wholly read: a request written in
    // the middle of a handshake or of a body would be lost or misread.
    return link_ && state_ == http_state_header && !awaiting_response_ && body_.complete &&
           request_.keep_alive && !response_.close && url.scheme == url_.scheme && url.host == url_.host &&
           url.port == url_.port;
}

bool http_connection_t::visit(const http_request_t& request) {
    Core_Common::UrlValue url;
    Core_Common::parse_url(request.url, url);
    // An address or field from a torrent or a server must never add lines
    // of its own to the request.
    if (make_request_head(request, url).has_line_break()) return false;
    if (can_reuse(url)) {
        error_.clear();
        request_ = request;
        url_ = url;
        reset_response();
        if (!send_request()) abort_link();
        return true;
    }
    if (state_ != http_state_idle) close();
    reset_request_parts();
    request_ = request;
    url_ = url;
    const std::string scheme = Core_Common::to_lower_copy(url.scheme);
    if (scheme == "http") {
        https_ = false;
    } else if (scheme == "https") {
        https_ = true;
    } else {
        return false;
    }
    if (url.host.empty() || Core_Wire::wire_stopped) return false;
    state_ = http_state_connecting;
    ++link_serial_;
    Core_Wire::wire_connect(this, link_, Core_Wire::wire_protocol_http_client, url.host, url.port,
                            request.tcp_caller, request.urgent);
    if (!link_) {
        // No wire layer to carry it: nothing was started.
        state_ = http_state_idle;
        return false;
    }
    return true;
}

void http_connection_t::expect_response(const http_request_t& request) {
    close();
    request_ = request;
    Core_Common::parse_url(request.url, url_);
    https_ = false;
    state_ = http_state_header;
    awaiting_response_ = true;
}

void http_connection_t::close() {
    if (link_) {
        if (https_ && tls_) tls_->shutdown();
        Core_Wire::wire_close(this, link_);
        link_ = nullptr;
        ++link_serial_;
    }
    state_ = http_state_idle;
    reset_request_parts();
}

void http_connection_t::abort_link() {
    if (link_) Core_Wire::wire_abort(link_, this);
}

http_result_t http_connection_t::result() const {
    http_result_t out;
    out.error = error_;
    out.state = state_;
    out.remote_ip = remote_ip_;
    out.remote_port = remote_port_;
    out.request = request_;
    out.response = response_;
    out.body = body_;
    if (link_) Core_Wire::get_link_stat(link_, out.stat, const_cast<http_connection_t*>(this));
    return out;
}

void http_connection_t::send_bytes(const char* data, std::size_t size) {
    if (link_ && size > 0)
        Core_Wire::wire_send(link_, this, data, static_cast<std::uint32_t>(size), false);
}

bool http_connection_t::send_request() {
    const http_request_head_t head = make_request_head(request_, url_);
    std::string text = head.format();
    const std::uint64_t generation = generation_;
    owner_->on_request(request_, head, text);
    // The owner dropped or replaced the request meanwhile.
    if (generation != generation_ || !link_) return true;
    awaiting_response_ = true;
    if (!https_) {
        send_bytes(text.data(), text.size());
        send_bytes(request_.post_body.data(), request_.post_body.size());
        return true;
    }
    if (tls_->send(text) && (request_.post_body.empty() || tls_->send(request_.post_body))) return true;
    error_ = tls_->error();
    return false;
}

// ---------------------------------------------------------------- wire events

void http_connection_t::on_wire_connected(Core_Wire::WireLinkLayer* link) {
    Core_Wire::get_peer_address(link, this, remote_ip_, remote_port_);
    // A redirect to another host must not reach this machine or a private
    // network through a name that resolved there. Through a proxy the link's
    // address is the proxy's, which the user chose; the name went to it.
    if (request_.public_address_only && !is_public_ip(remote_ip_) && !Core_Socket::get_proxy_settings().names_proxy()) {
        error_ = make_httpclient_error(httpclient_redirect_refused);
        abort_link();
        return;
    }
    state_ = http_state_header;
    if (request_.group_1 != 0) Core_Wire::join_group(link, this, request_.group_1);
    if (request_.group_2 != 0) Core_Wire::join_group(link, this, request_.group_2);
    if (!https_) {
        send_request();
        return;
    }
    state_ = http_state_tls_handshake;
    if (!tls_) tls_ = std::make_unique<TLSBioSession>([this](const char* data, std::size_t size) { send_bytes(data, size); });
    InterfaceHTTPClientProtocol* module = InterfaceHTTPClientProtocol::instance();
    std::size_t consumed = 0;
    if (!tls_->start(module ? module->ssl_context() : nullptr, url_.host) ||
        tls_->handshake(nullptr, 0, consumed) == TLSBioSession::handshake_failed) {
        error_ = tls_->error();
        abort_link();
    }
}

void http_connection_t::on_wire_connect_failed(Core_Wire::WireLinkLayer*, const boost::system::error_code&) {
    // The close that follows reports it.
}

std::int32_t http_connection_t::on_wire_received(Core_Wire::WireLinkLayer*, const char* data, std::uint32_t length,
                                                 std::uint32_t) {
    if (state_ == http_state_tls_handshake) {
        std::size_t consumed = 0;
        switch (tls_->handshake(data, length, consumed)) {
        case TLSBioSession::handshake_failed:
            error_ = tls_->error();
            return Core_Wire::wire_close_now;
        case TLSBioSession::handshake_want_more:
            return static_cast<std::int32_t>(consumed);
        case TLSBioSession::handshake_done:
            state_ = http_state_header;
            if (!send_request()) return Core_Wire::wire_close_now;
            // What follows the handshake is offered again at once.
            return static_cast<std::int32_t>(consumed);
        }
    }
    if (state_ != http_state_header && state_ != http_state_body) return 0;
    if (!https_) return parse(data, length);

    if (!tls_->receive(data, length)) {
        error_ = tls_->error();
        return Core_Wire::wire_close_now;
    }
    const std::uint64_t serial = link_serial_;
    if (!tls_->decrypted().empty()) {
        const std::string& plain = tls_->decrypted();
        const std::int32_t used = parse(plain.data(), plain.size());
        if (used < 0) return Core_Wire::wire_close_now;
        if (serial == link_serial_) tls_->decrypted().erase(0, static_cast<std::size_t>(used));
    }
    return static_cast<std::int32_t>(length);
}

void http_connection_t::on_wire_close(Core_Wire::WireLinkLayer*, const boost::system::error_code& error) {
    link_ = nullptr;
    ++link_serial_;
    // The client's own failure (a bad head, a declined status, a broken
    // chunk, TLS) ended the request before this close.
    const bool failed = static_cast<bool>(error_);
    if (error) error_ = error;
    const int was = state_;
    if (was == http_state_tls_handshake && tls_) {
        tls_->on_link_closed();
        if (!error_) error_ = tls_->error();
    } else if (was == http_state_body && !body_.complete && !failed) {
        if (!response_.length_known && !response_.chunked && !no_body_) {
            // A body without length ends when the server closes.
            finish_body();
        } else if (!error_ && !closed_by_owner_) {
            // Cut short: fewer bytes than the response announced.
            error_ = make_httpclient_error(httpclient_response_invalid);
        }
    } else if (was == http_state_connecting && !error_) {
        // A link dropped before it could connect (the wire layer stopped)
        // is no success either.
        error_ = boost::system::error_code(ECANCELED, boost::system::system_category());
    } else if (was == http_state_header && awaiting_response_ && !error_) {
        // Closed before the response head arrived.
        error_ = make_httpclient_error(httpclient_response_invalid);
    }
    state_ = http_state_idle;
    awaiting_response_ = false;
    if (was == http_state_connecting)
        owner_->on_disconnected();
    else
        owner_->on_finished();
}

// ---------------------------------------------------------------- parsing

std::int32_t http_connection_t::fail(int code) {
    error_ = make_httpclient_error(static_cast<httpclient_error_enum>(code));
    return Core_Wire::wire_close_now;
}

std::int32_t http_connection_t::parse(const char* data, std::size_t size) {
    const std::uint64_t generation = generation_;
    std::size_t pos = 0;
    if (state_ == http_state_header) {
        // Bytes nobody asked for: a server that sends after a whole answer
        // would have them read as the next answer, or pile them up (behind
        // TLS every byte is decrypted and kept). The kept link ends here.
        if (!awaiting_response_) return size == 0 ? 0 : Core_Wire::wire_close_now;
        const std::size_t end = find_header_end(data, size);
        if (end == 0) return size > max_header_block ? fail(httpclient_response_too_large) : 0;
        const std::string block(data, end);
        pos = end;
        state_ = http_state_body;
        http_response_head_t head;
        if (!parse_response_head(block, head)) return fail(httpclient_response_invalid);
        fill_response(head, request_.url, response_);
        no_body_ = request_.method == "HEAD" || response_.status == 204 || response_.status == 304;
        const bool read_on = owner_->on_response_header(response_, head, block);
        if (generation != generation_) return 0;
        if (!read_on) return fail(httpclient_unsuitable_status);
    }
    if (state_ != http_state_body) return static_cast<std::int32_t>(pos);

    bool progressed = false;
    if (!read_body(data, size, pos, progressed)) return Core_Wire::wire_close_now;
    if (!progressed) return static_cast<std::int32_t>(pos);
    const bool more = owner_->on_response_data(body_);
    if (generation != generation_) return static_cast<std::int32_t>(pos);
    if (!more) {
        closed_by_owner_ = true;
        return Core_Wire::wire_close_now;
    }
    // A complete response on a link that is not kept: closing it is what
    // finishes the request.
    if (state_ == http_state_header && !request_.keep_alive) return Core_Wire::wire_close_now;
    return static_cast<std::int32_t>(pos);
}

void http_connection_t::append_body(const char* data, std::size_t size) {
    if (!body_.data) body_.data = std::make_shared<std::string>();
    body_.data->append(data, size);
    body_.received += size;
}

void http_connection_t::finish_body() {
    if (!body_.data) body_.data = std::make_shared<std::string>();
    body_.complete = true;
    awaiting_response_ = false;
    state_ = http_state_header;
}

bool http_connection_t::read_body(const char* data, std::size_t size, std::size_t& pos, bool& progressed) {
    if (no_body_) {
        finish_body();
        progressed = true;
        return true;
    }
    if (response_.chunked) {
        if (!read_chunked(data, size, pos, progressed)) return false;
    } else {
        std::uint64_t take = size - pos;
        if (response_.length_known) take = std::min(take, response_.content_length - body_.received);
        if (take > 0) {
            append_body(data + pos, static_cast<std::size_t>(take));
            pos += static_cast<std::size_t>(take);
            progressed = true;
        }
        if (response_.length_known && body_.received == response_.content_length) {
            finish_body();
            progressed = true;
        }
    }
    if (max_body_size_ != 0 && body_.data && body_.data->size() > max_body_size_) {
        fail(httpclient_response_too_large);
        return false;
    }
    return true;
}

int http_connection_t::find_line_end(const char* data, std::size_t size, std::size_t& eol) {
    const std::size_t window = std::min(size, max_chunk_line + 2);
    eol = 0;
    while (eol + 1 < window && !(data[eol] == '\r' && data[eol + 1] == '\n')) ++eol;
    if (eol + 1 < window) return 1;
    return size > max_chunk_line + 1 ? -1 : 0;
}

bool http_connection_t::read_chunked(const char* data, std::size_t size, std::size_t& pos, bool& progressed) {
    // Chunk data is taken as it arrives: a chunk need not fit in the link's
    // receive buffer, which stops reading long before 4 GiB.
    for (;;) {
        const std::size_t available = size - pos;
        switch (chunk_phase_) {
        case chunk_size_line: {
            const char* line = data + pos;
            std::size_t eol = 0;
            const int found = find_line_end(line, available, eol);
            if (found < 0) {
                fail(httpclient_chunked_data_error);
                return false;
            }
            if (found == 0) return true;
            std::string text(line, eol);
            const std::size_t cut = text.find_first_of(" ;");
            if (cut != std::string::npos) text.erase(cut);
            std::uint32_t chunk_size = 0;
            if (!Core_Common::hex_to_uint32(text, chunk_size)) {
                fail(httpclient_chunked_data_error);
                return false;
            }
            pos += eol + 2;
            chunk_left_ = chunk_size;
            chunk_phase_ = chunk_size == 0 ? chunk_end_lines : chunk_data;
            break;
        }
        case chunk_data: {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, available));
            if (take == 0) return true;
            append_body(data + pos, take);
            pos += take;
            chunk_left_ -= take;
            progressed = true;
            if (max_body_size_ != 0 && body_.data->size() > max_body_size_) return true;  // checked by the caller
            if (chunk_left_ == 0) {
                chunk_phase_ = chunk_trailer;
                chunk_left_ = 2;
            }
            break;
        }
        case chunk_trailer: {
            // The two bytes after a chunk (CR LF) are skipped unread.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_left_, available));
            pos += take;
            chunk_left_ -= take;
            if (chunk_left_ > 0) return true;
            chunk_phase_ = chunk_size_line;
            break;
        }
        case chunk_end_lines: {
            // After the last chunk: trailer lines up to the empty line, all
            // taken, so that none of them is read as the next response.
            std::size_t eol = 0;
            const int found = find_line_end(data + pos, available, eol);
            if (found < 0) {
                fail(httpclient_chunked_data_error);
                return false;
            }
            if (found == 0) return true;
            pos += eol + 2;
            if (eol > 0) break;
            response_.length_known = true;
            response_.content_length = body_.received;
            finish_body();
            progressed = true;
            return true;
        }
        }
    }
}

}  // namespace Core_HTTPClient
