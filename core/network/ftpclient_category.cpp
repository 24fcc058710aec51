/*
 * Gives the FTP client's error numbers a readable message through one shared boost::system
 * category.
 */
#include "core/network/ftpclient_category.h"

#include <string>

namespace Core_FTPClient {

namespace {

class ftpclient_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "ftpclient"; }
    std::string message(int code) const override {
        switch (code) {
        case ftpclient_refuse_login: return "ftp refuse login";
        case ftpclient_too_many_users: return "ftp too many users";
        case ftpclient_file_not_found: return "ftp reuest file not found";
        case ftpclient_pasv_not_allowed: return "ftp serve not allow pasv mode";
        case ftpclient_server_response_error: return "ftp server response errors";
        // Any number outside 1 to 5 ends up here, 0 included.
        default: return "ftp unkown error";
        }
    }
};

}  // namespace

const boost::system::error_category& ftpclient_category() {
    // An error_code keeps a pointer to its category, and categories like this one compare by
    // address, so every call must return the same object.
    static const ftpclient_category_impl category;
    return category;
}

}  // namespace Core_FTPClient
