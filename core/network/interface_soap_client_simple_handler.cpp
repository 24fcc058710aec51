#include "core/network/interface_soap_client_simple_handler.h"

namespace Core_SOAPClient {

InterfaceSOAPClientSimpleHandler::InterfaceSOAPClientSimpleHandler() { soap_client().set_service(&service_); }

// The pending call goes before the service it was taken from.
InterfaceSOAPClientSimpleHandler::~InterfaceSOAPClientSimpleHandler() { cancel(); }

}  // namespace Core_SOAPClient
