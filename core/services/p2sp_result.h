#pragma once
// The head of every result the P2SP service clients hand their owners: the
// service's own result and the error of the RPC call that carried it.
#include "core/common/service_result.h"

#include <boost/system/error_code.hpp>

#include <string>

namespace Core_P2SPClient {

struct p2sp_result_t {
    // Code 0 ("OK") and an empty message on success.
    Core_Common::service_error_t error;
    // 0 in the system category when the call itself worked.
    boost::system::error_code transport;

    // True when the code is not 0 or the transport error is set.
    bool failed() const;
    // The message, or the code's result name when the message is empty; a
    // transport error appends "[" + its message + "]".
    std::wstring error_text() const;
};

}  // namespace Core_P2SPClient
