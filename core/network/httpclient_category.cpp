/*
 * Gives the HTTP client's error codes their category name and message texts for boost::system.
 */
#include "core/network/httpclient_category.h"

#include <string>

namespace Core_HTTPClient {

namespace {

class httpclient_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "httpclient"; }
    std::string message(int code) const override {
        switch (code) {
        case httpclient_invalid_url: return "HTTP invalid URL";
        case httpclient_response_invalid: return "HTTP response invalid";
        case httpclient_response_too_large: return "HTTP response too large";
        case httpclient_chunked_data_error: return "HTTP chunked data error";
        case httpclient_ssl_error: return "HTTP SSL error";
        case httpclient_unsuitable_status: return "HTTP unsuitable status code";
        case httpclient_redirect_refused: return "HTTP redirect to a private address refused";
        // Also reached by 0 and other numbers outside the enum, since boost passes a plain int.
        default: return "HTTP unkown error";
        }
    }
};

}  // namespace

const boost::system::error_category& httpclient_category() {
    // One object for all callers: categories are told apart by address, so codes made from a
    // second instance would not compare equal.
    static const httpclient_category_impl category;
    return category;
}

}  // namespace Core_HTTPClient
