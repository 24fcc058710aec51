#pragma once
// The IP helper client's own error codes, in the boost::system category named
// "qmipclient".
#include <boost/system/error_code.hpp>

namespace Core_QMIPClient {

enum qmipclient_error_enum {
    qmipclient_connect_failed = 1,
    qmipclient_server_exception = 2,
    qmipclient_invalid_protocol = 3,
    qmipclient_behind_nat = 4,
};

const boost::system::error_category& qmipclient_category();

inline boost::system::error_code make_qmipclient_error(qmipclient_error_enum code) {
    return boost::system::error_code(code, qmipclient_category());
}

}  // namespace Core_QMIPClient
