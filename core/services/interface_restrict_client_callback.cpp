/*
 * Passes itself to the wrapper as its callback, and cancels before the wrapper is freed.
 */
#include "core/services/interface_restrict_client_callback.h"

namespace Core_P2SPClient {

InterfaceRestrictClientCallback::InterfaceRestrictClientCallback()
    : wrapper_(std::make_unique<RestrictClientWrapper>(this)) {}

InterfaceRestrictClientCallback::~InterfaceRestrictClientCallback() { wrapper_->cancel(); }

}  // namespace Core_P2SPClient
