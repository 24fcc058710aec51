#include "core/network/tls_bio_session.h"

#include "core/network/httpclient_category.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>

namespace Core_HTTPClient {

namespace {

// Names go out as the server name indication; addresses must not.
bool is_address_literal(const std::string& host) {
    in_addr v4{};
    if (::inet_aton(host.c_str(), &v4) != 0) return true;
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
}

// The first queued library error as text; the queue is emptied so that it
// cannot be blamed on the next operation of this thread.
std::string take_library_errors() {
    std::string text;
    const unsigned long code = ERR_peek_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

int clamp_length(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

SSL_CTX* TLSBioSession::create_context() {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    // TLS 1.0 servers need the lowest security level on this library; the
    // maximum stays open so current servers negotiate their newest version.
    SSL_CTX_set_min_proto_version(context, TLS1_VERSION);
    SSL_CTX_set_security_level(context, 0);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // A renegotiation would make a write wait for the server, which this
    // client (driven only by received bytes) cannot do.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
    return context;
}

void TLSBioSession::free_context(SSL_CTX* context) { SSL_CTX_free(context); }

TLSBioSession::TLSBioSession(boost::function<void(const char*, std::size_t)> sender)
    : sender_(std::move(sender)) {}

TLSBioSession::~TLSBioSession() { release(); }

bool TLSBioSession::start(SSL_CTX* context, const std::string& host) {
    release();
    error_.clear();
    failure_reason_.clear();
    peer_closed_ = false;
    decrypted_.clear();
    state_ = state_handshake;
    if (!context) return fail("no TLS context");
    ssl_ = SSL_new(context);
    if (!ssl_) return fail("SSL_new");
    BIO* internal_end = nullptr;
    if (BIO_new_bio_pair(&internal_end, block_size, &network_end_, block_size) != 1) {
        network_end_ = nullptr;
        return fail("BIO_new_bio_pair");
    }
    SSL_set_bio(ssl_, internal_end, internal_end);
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();  // the indication carries no root dot
    if (!name.empty() && !is_address_literal(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
    return true;
}

TLSBioSession::handshake_enum TLSBioSession::handshake(const char* data, std::size_t size,
                                                      std::size_t& consumed) {
    consumed = 0;
    if (state_ != state_handshake) {
        if (state_ != state_failed) fail("handshake outside the handshake state");
        return handshake_failed;
    }
    for (;;) {
        // Whatever fits goes in; the pair frees room as the handshake reads.
        if (consumed < size) {
            const int written = BIO_write(network_end_, data + consumed, clamp_length(size - consumed));
            if (written > 0) {
                consumed += static_cast<std::size_t>(written);
            } else if (!BIO_should_retry(network_end_)) {
                fail("BIO_write");
                return handshake_failed;
            }
        }
        ERR_clear_error();
        const int result = SSL_connect(ssl_);
        bool sent = false;
        // Sent before anything else: with TLS 1.3 the client's Finished is
        // still in the pair when the handshake reports success.
        if (!flush(&sent)) return handshake_failed;
        if (result == 1) {
            state_ = state_established;
            // Records that came with the last flight would otherwise wait
            // for the next bytes from the server.
            return read_records() ? handshake_done : handshake_failed;
        }
        const int error = SSL_get_error(ssl_, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            const bool room = consumed < size && BIO_ctrl_get_write_guarantee(network_end_) > 0;
            if (room || (error == SSL_ERROR_WANT_WRITE && sent)) continue;
            if (error == SSL_ERROR_WANT_READ) return handshake_want_more;
        }
        fail("SSL_connect");
        return handshake_failed;
    }
}

bool TLSBioSession::receive(const char* data, std::size_t size) {
    if (state_ != state_established) return state_ == state_failed ? false : fail("receive before the handshake");
    std::size_t taken = 0;
    while (taken < size) {
        // More than the pair holds arrives in one batch often enough: feed
        // it in turns, decrypting in between, so that no byte is dropped.
        const int written = BIO_write(network_end_, data + taken, clamp_length(size - taken));
        if (written > 0) {
            taken += static_cast<std::size_t>(written);
        } else if (!BIO_should_retry(network_end_)) {
            return fail("BIO_write");
        }
        if (!read_records()) return false;
        if (written <= 0 && BIO_ctrl_get_write_guarantee(network_end_) == 0) return fail("BIO pair stuck");
    }
    return true;
}

bool TLSBioSession::send(const char* data, std::size_t size) {
    if (state_ != state_established) return state_ == state_failed ? false : fail("send before the handshake");
    std::size_t written = 0;
    while (written < size) {
        ERR_clear_error();
        const int result = SSL_write(ssl_, data + written, clamp_length(size - written));
        bool sent = false;
        if (!flush(&sent)) return false;
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        // A full pair is retried once it has been drained.
        if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_WRITE && sent) continue;
        return fail("SSL_write");
    }
    return true;
}

void TLSBioSession::shutdown() {
    if (ssl_ && state_ == state_established) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    if (state_ != state_failed) state_ = state_idle;
}

void TLSBioSession::release() {
    if (ssl_) SSL_free(ssl_);  // frees the internal end too
    ssl_ = nullptr;
    if (network_end_) BIO_free(network_end_);
    network_end_ = nullptr;
    state_ = state_idle;
}

void TLSBioSession::on_link_closed() {
    if (state_ == state_handshake) fail("link closed during the handshake");
}

std::string TLSBioSession::protocol_version() const {
    if (!ssl_ || state_ != state_established) return {};
    return SSL_get_version(ssl_);
}

bool TLSBioSession::fail(const char* what) {
    state_ = state_failed;
    error_ = make_httpclient_error(httpclient_ssl_error);
    const std::string library = take_library_errors();
    failure_reason_ = library.empty() ? what : std::string(what) + ": " + library;
    return false;
}

bool TLSBioSession::flush(bool* sent) {
    if (sent) *sent = false;
    BIO_flush(SSL_get_wbio(ssl_));
    char block[block_size];
    while (BIO_ctrl_pending(network_end_) > 0) {
        const int read = BIO_read(network_end_, block, static_cast<int>(block_size));
        if (read <= 0) {
            if (BIO_should_retry(network_end_)) break;
            return fail("BIO_read");
        }
        if (sent) *sent = true;
        if (sender_) sender_(block, static_cast<std::size_t>(read));
    }
    return true;
}

bool TLSBioSession::read_records() {
    char block[block_size];
    for (;;) {
        ERR_clear_error();
        const int read = SSL_read(ssl_, block, static_cast<int>(block_size));
        if (read > 0) {
            decrypted_.append(block, static_cast<std::size_t>(read));
            continue;
        }
        const int error = SSL_get_error(ssl_, read);
        if (error == SSL_ERROR_SSL || error == SSL_ERROR_SYSCALL) return fail("SSL_read");
        if (error == SSL_ERROR_ZERO_RETURN) peer_closed_ = true;
        break;
    }
    // Reading may have produced records of its own (an answer to a key
    // update); they go out now rather than with the next request.
    return flush();
}

}  // namespace Core_HTTPClient
