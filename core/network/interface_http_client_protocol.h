#pragma once
// Core module of the HTTP and HTTPS client on its wire slot. It owns the
// process-wide TLS client context that every HTTPS link's session is made
// from, from initialize to uninitialize.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace Core_HTTPClient {

class http_connection_t;

class InterfaceHTTPClientProtocol : public Core_Common::InterfaceModule,
                                    public Core_Common::Singleton<InterfaceHTTPClientProtocol> {
public:
    // The object behind each of the protocol's wire links.
    using wire_owner_t = http_connection_t;

    ~InterfaceHTTPClientProtocol() override;

    // Makes the TLS client context, replacing an older one.
    void initialize() override;
    void start() override;
    void stop() override;
    // Frees the TLS client context.
    void uninitialize() override;

    // Null outside initialize..uninitialize (HTTPS requests then fail).
    SSL_CTX* ssl_context() const { return ssl_context_; }

private:
    SSL_CTX* ssl_context_ = nullptr;
};

}  // namespace Core_HTTPClient
