#pragma once
// The owner of a restriction service client: it creates the wrapper with a
// back pointer to itself and receives each call's outcome.
#include "core/services/restrict_client_wrapper.h"

#include <memory>

namespace Core_P2SPClient {

class InterfaceRestrictClientCallback : public RestrictClientCallback {
public:
    InterfaceRestrictClientCallback();
    // Drops the pending call, without a callback, and deletes the wrapper.
    virtual ~InterfaceRestrictClientCallback();
    InterfaceRestrictClientCallback(const InterfaceRestrictClientCallback&) = delete;
    InterfaceRestrictClientCallback& operator=(const InterfaceRestrictClientCallback&) = delete;

    RestrictClientWrapper& restrict_wrapper() { return *wrapper_; }

private:
    std::unique_ptr<RestrictClientWrapper> wrapper_;
};

}  // namespace Core_P2SPClient
