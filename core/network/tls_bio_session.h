#pragma once
// The TLS client of one HTTPS link, run without a socket: OpenSSL works on a
// pair of memory BIOs, the link's received bytes are fed into the network end
// and whatever OpenSSL writes there is handed to the sender, which puts it on
// the link. The plaintext side is the HTTP request and response.
//
// All of it runs on the thread that owns the link. Every failure is the HTTP
// client's code 5 ("HTTP SSL error"); the server's certificate and name are
// not checked.
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace Core_HTTPClient {

class TLSBioSession {
public:
    // Both ends of the BIO pair buffer this much, and reads from the network
    // end and from the TLS layer go in blocks of this size.
    static constexpr std::size_t block_size = 16384;

    enum state_enum {
        state_idle,         // no TLS objects, or closed
        state_handshake,    // start() done, handshake running
        state_established,  // application data flows both ways
        state_failed,       // a TLS operation failed; only release() helps
    };

    enum handshake_enum {
        handshake_done,       // established: send the request
        handshake_want_more,  // wait for more bytes from the server
        handshake_failed,     // error() holds code 5
    };

    // The process-wide client context: TLS 1.0 up to the newest version the
    // library has, security level 0 (so that old servers still work), no
    // certificate verification, no renegotiation. Null when the library
    // cannot make one.
    static SSL_CTX* create_context();
    static void free_context(SSL_CTX* context);

    // sender puts encrypted bytes on the link.
    explicit TLSBioSession(boost::function<void(const char*, std::size_t)> sender);
    ~TLSBioSession();
    TLSBioSession(const TLSBioSession&) = delete;
    TLSBioSession& operator=(const TLSBioSession&) = delete;

    // Frees any earlier objects, then makes the TLS object and the BIO pair
    // and enters the handshake. host goes out as the server name indication
    // unless it is an address. False (state failed) without a context.
    bool start(SSL_CTX* context, const std::string& host);

    // One handshake step over newly received bytes (none right after the
    // link connected, which sends the client's first flight). consumed tells
    // how many of them were taken; the rest belongs to what follows the
    // handshake and is to be offered to receive().
    handshake_enum handshake(const char* data, std::size_t size, std::size_t& consumed);

    // Decrypts received bytes into decrypted(); every byte is taken. False
    // (state failed) on a broken record or an alert.
    bool receive(const char* data, std::size_t size);

    // Encrypts plaintext and hands it to the sender. False (state failed)
    // when the TLS layer refuses it.
    bool send(const char* data, std::size_t size);
    bool send(const std::string& data) { return send(data.data(), data.size()); }

    // Decrypted bytes not yet consumed by the HTTP parser; the parser erases
    // what it has consumed.
    std::string& decrypted() { return decrypted_; }

    // Closing the link: the TLS layer is shut down, but its close
    // notification is dropped, since the link closes at once.
    void shutdown();
    // Frees the TLS object and both ends of the pair; state idle.
    void release();

    // The link closed. A close before the handshake finished is a failure
    // (code 5), never a request that simply ended.
    void on_link_closed();

    state_enum state() const { return state_; }
    // Code 5 of the "httpclient" category once anything failed, else none.
    const boost::system::error_code& error() const { return error_; }
    // What the library said about the failure, for the log.
    const std::string& failure_reason() const { return failure_reason_; }
    // The server closed the TLS session (close notification received).
    bool peer_closed() const { return peer_closed_; }
    // "TLSv1", "TLSv1.2", "TLSv1.3", ...; empty before the handshake.
    std::string protocol_version() const;

private:
    bool fail(const char* what);
    // Moves everything OpenSSL wrote into the pair to the sender; false on a
    // BIO error. sent tells whether anything went out.
    bool flush(bool* sent = nullptr);
    // Decrypts every complete record already in the pair.
    bool read_records();

    boost::function<void(const char*, std::size_t)> sender_;
    SSL* ssl_ = nullptr;
    BIO* network_end_ = nullptr;  // the internal end belongs to ssl_
    state_enum state_ = state_idle;
    std::string decrypted_;
    boost::system::error_code error_;
    std::string failure_reason_;
    bool peer_closed_ = false;
};

}  // namespace Core_HTTPClient
