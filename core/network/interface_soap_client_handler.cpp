/*
 * Gives its client a pointer to itself and cancels before that member is destroyed.
 */
#include "core/network/interface_soap_client_handler.h"

namespace Core_SOAPClient {

InterfaceSOAPClientHandler::InterfaceSOAPClientHandler() : client_(this) {}

InterfaceSOAPClientHandler::~InterfaceSOAPClientHandler() { cancel(); }

}  // namespace Core_SOAPClient
