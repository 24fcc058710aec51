/*
 * Creates the connection with a pointer back to its owner, which alone owns it.
 */
#include "core/network/interface_http_client.h"

namespace Core_HTTPClient {

InterfaceHTTPClient::InterfaceHTTPClient() : connection_(std::make_unique<http_connection_t>(this)) {}

InterfaceHTTPClient::~InterfaceHTTPClient() = default;

}  // namespace Core_HTTPClient
