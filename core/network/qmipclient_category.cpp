/*
 * Gives the helper client's error codes their name and message texts through one boost::system
 * category object.
 */
#include "core/network/qmipclient_category.h"

#include <string>

namespace Core_QMIPClient {

namespace {

class qmipclient_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "qmipclient"; }
    std::string message(int code) const override {
        switch (code) {
        case qmipclient_connect_failed: return "qmip connect failed";
        case qmipclient_server_exception: return "qmip server exception";
        case qmipclient_invalid_protocol: return "qmip invalid protocol";
        case qmipclient_behind_nat: return "qmip behind NAT";
        // Code 0 has no case of its own and gets this text too.
        default: return "qmip unknown error";
        }
    }
};

}  // namespace

const boost::system::error_category& qmipclient_category() {
    // One shared object matters because boost::system tells categories like this one apart by
    // address.
    static const qmipclient_category_impl category;
    return category;
}

}  // namespace Core_QMIPClient
