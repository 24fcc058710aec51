/*
 * Keeps the handler list behind one accessor, through which registration, removal and dispatch all
 * reach the same vector.
 */
#include "core/network/interface_soap_server_handler.h"

#include <algorithm>

namespace Core_SOAPServer {
namespace {

std::vector<InterfaceSOAPServerHandler*>& handlers() {
    // Built on first use, so a handler constructed during static initialisation can already
    // register.
    static std::vector<InterfaceSOAPServerHandler*> list;
    return list;
}

}  // namespace

void soap_server_add_handler(InterfaceSOAPServerHandler* handler) {
    auto& list = handlers();
    if (std::find(list.begin(), list.end(), handler) == list.end()) list.push_back(handler);
}

void soap_server_remove_handler(InterfaceSOAPServerHandler* handler) {
    auto& list = handlers();
    list.erase(std::remove(list.begin(), list.end(), handler), list.end());
}

const std::vector<InterfaceSOAPServerHandler*>& soap_server_handlers() { return handlers(); }

bool soap_server_dispatch(const soap_server_request_t& request, Core_Common::vector_buffer& reply) {
    // By index over the live list: a handler removed during the walk is
    // never called afterwards.
    const auto& list = handlers();
    // The size is read again on each pass, so a handler appended by on_request is offered this
    // request too; an index also survives the reallocation that would invalidate an iterator.
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i]->on_request(request, reply)) return true;
    }
    return false;
}

}  // namespace Core_SOAPServer
