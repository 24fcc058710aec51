#pragma once
// The HTTP server module. It has no listener of its own (it claims the
// requests that arrive on the BitTorrent listening port); as a module it only
// keeps the list of request handlers, which outlives every connection.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"
#include "core/network/http_server_request.h"
#include "core/network/http_server_response.h"

#include <cstdint>
#include <vector>

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_HTTPServer {

class HTTPServerImpl;

// A user of the server (the remote panel is the only one in this program).
class InterfaceHTTPServerHandler {
public:
    virtual ~InterfaceHTTPServerHandler() = default;
    // True: the handler takes the request and has filled in the response.
    virtual bool on_http_request(http_server_request_t& request, http_server_response_t& response) = 0;
    // Before the body of a request is read: true when the handler answers
    // from the head alone (a refused login), filling in the response; the
    // body is then never read and the connection ends after the answer.
    virtual bool on_http_request_head(http_server_request_t&, http_server_response_t&) { return false; }
    // Whether one of the handler's pages takes the body of this request
    // (after on_http_request_head let it through). The server reads a body
    // only when some handler takes it; nobody else's bytes are held.
    virtual bool takes_request_body(const http_server_request_t&) { return false; }
};

class InterfaceHTTPServer : public Core_Common::InterfaceModule,
                            public Core_Common::Singleton<InterfaceHTTPServer> {
public:
    // The object behind each claimed wire link (the server adaptor's).
    using wire_owner_t = HTTPServerImpl;

    ~InterfaceHTTPServer() override;

    // The wire layer's accept test: at least 4 bytes beginning "GET" or
    // "POST" (case as written).
    static bool accept_incoming(const char* data, std::uint32_t length, std::uint32_t peer_ip,
                                std::uint16_t peer_port, std::uint32_t local_ip, std::uint16_t local_port);
    static HTTPServerImpl* create_incoming(Core_Wire::WireLinkLayer* link);

    void initialize() override;
    void start() override;
    void prepare_stop() override;
    void stop() override;
    void uninitialize() override;
    void dump_status(std::ostream& out) override;

    // Registration order, no duplicates; the handlers are not owned.
    const std::vector<InterfaceHTTPServerHandler*>& handlers() const { return handlers_; }

private:
    friend void add_handler(InterfaceHTTPServerHandler* handler);
    friend void remove_handler(InterfaceHTTPServerHandler* handler);

    std::vector<InterfaceHTTPServerHandler*> handlers_;
};

// Both act on the module's one instance (nothing while there is none) and run
// on the GUI thread. A null handler, a second registration of the same
// handler and the removal of an unknown one are ignored.
void add_handler(InterfaceHTTPServerHandler* handler);
void remove_handler(InterfaceHTTPServerHandler* handler);

}  // namespace Core_HTTPServer
