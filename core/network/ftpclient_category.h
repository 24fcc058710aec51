#pragma once
// The FTP client's own error codes, in the boost::system category named
// "ftpclient".
#include <boost/system/error_code.hpp>

namespace Core_FTPClient {

enum ftpclient_error_enum {
    ftpclient_refuse_login = 1,
    ftpclient_too_many_users = 2,
    ftpclient_file_not_found = 3,
    ftpclient_pasv_not_allowed = 4,
    ftpclient_server_response_error = 5,
};

const boost::system::error_category& ftpclient_category();

inline boost::system::error_code make_ftpclient_error(ftpclient_error_enum code) {
    return boost::system::error_code(code, ftpclient_category());
}

}  // namespace Core_FTPClient
