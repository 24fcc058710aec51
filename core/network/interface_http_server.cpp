#include "core/network/interface_http_server.h"

#include <algorithm>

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
