/*
 * Cancels in the destructor body, while the wrapper still exists and its owner pointer holds.
 */
#include "core/services/interface_http_share_query.h"

namespace Core_P2SPClient {

InterfaceHTTPShareQuery::InterfaceHTTPShareQuery() : wrapper_(std::make_unique<HTTPShareQueryWrapper>(this)) {}

InterfaceHTTPShareQuery::~InterfaceHTTPShareQuery() { wrapper_->cancel(); }

}  // namespace Core_P2SPClient
