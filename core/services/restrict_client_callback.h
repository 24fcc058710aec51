#pragma once
// Where the restriction service client (RestrictClientWrapper) delivers each
// call's result. Its owner, InterfaceRestrictClientCallback, implements it and
// makes the wrapper with a back pointer to itself; kept apart from the owner
// so the wrapper need not include it.
#include "core/services/restrict_result.h"

namespace Core_P2SPClient {

class RestrictClientCallback {
public:
    // Once per policy query, success or failure.
    virtual void on_restrict_result(const restrict_result_t& result) = 0;

protected:
    ~RestrictClientCallback() = default;
};

}  // namespace Core_P2SPClient
