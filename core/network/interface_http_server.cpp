#include "core/network/interface_http_server.h"

#include "core/network/http_server_impl.h"

#include <algorithm>
#include <cstring>

namespace Core_HTTPServer {

// The handlers' owners register and unregister them themselves; the list
// never deletes one.
InterfaceHTTPServer::~InterfaceHTTPServer() = default;

// The module has no working objects: connections are created by the wire
// layer, and the handler list lives as long as the module.
void InterfaceHTTPServer::initialize() {}
void InterfaceHTTPServer::start() {}
void InterfaceHTTPServer::prepare_stop() {}
void InterfaceHTTPServer::stop() {}
void InterfaceHTTPServer::uninitialize() {}
void InterfaceHTTPServer::dump_status(std::ostream&) {}

bool InterfaceHTTPServer::accept_incoming(const char* data, std::uint32_t length, std::uint32_t, std::uint16_t,
                                          std::uint32_t, std::uint16_t) {
    return length >= 4 && (std::memcmp(data, "GET", 3) == 0 || std::memcmp(data, "POST", 4) == 0);
}

HTTPServerImpl* InterfaceHTTPServer::create_incoming(Core_Wire::WireLinkLayer* link) {
    return new HTTPServerImpl(link);
}

void add_handler(InterfaceHTTPServerHandler* handler) {
    InterfaceHTTPServer* server = InterfaceHTTPServer::instance();
    if (!server || !handler) return;
    auto& list = server->handlers_;
    if (std::find(list.begin(), list.end(), handler) == list.end()) list.push_back(handler);
}

void remove_handler(InterfaceHTTPServerHandler* handler) {
    InterfaceHTTPServer* server = InterfaceHTTPServer::instance();
    if (!server || !handler) return;
    auto& list = server->handlers_;
    list.erase(std::remove(list.begin(), list.end(), handler), list.end());
}

}  // namespace Core_HTTPServer
