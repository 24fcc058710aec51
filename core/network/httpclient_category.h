#pragma once
// The HTTP client's own error codes, in the boost::system category named
// "httpclient".
#include <boost/system/error_code.hpp>

namespace Core_HTTPClient {

enum httpclient_error_enum {
    httpclient_invalid_url = 1,
    httpclient_response_invalid = 2,
    httpclient_response_too_large = 3,
    httpclient_chunked_data_error = 4,
    httpclient_ssl_error = 5,
    httpclient_unsuitable_status = 6,
    // A redirect to another host led to an address that is not public.
    httpclient_redirect_refused = 7,
};

const boost::system::error_category& httpclient_category();

inline boost::system::error_code make_httpclient_error(httpclient_error_enum code) {
    return boost::system::error_code(code, httpclient_category());
}

}  // namespace Core_HTTPClient
