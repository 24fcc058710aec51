#pragma once
// The owner of a restriction service client: it creates the wrapper with a
// back pointer to itself and receives each call's outcome.
#include "core/services/restrict_result.h"

#include <memory>

namespace Core_P2SPClient {

class RestrictClientWrapper;

class InterfaceRestrictClientCallback {
public:
    InterfaceRestrictClientCallback();
    // Drops the pending call, without a callback, and deletes the wrapper.
    virtual ~InterfaceRestrictClientCallback();
    InterfaceRestrictClientCallback(const InterfaceRestrictClientCallback&) = delete;
    InterfaceRestrictClientCallback& operator=(const InterfaceRestrictClientCallback&) = delete;

    // Once per policy query, success or failure.
    virtual void on_restrict_result(const restrict_result_t& result) = 0;

    RestrictClientWrapper& restrict_wrapper() { return *wrapper_; }

private:
    std::unique_ptr<RestrictClientWrapper> wrapper_;
};

}  // namespace Core_P2SPClient
