#pragma once
// What an FTP download is asked to do and how far it got.
#include "core/network/ftp_reply.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Core_FTPClient {

// File size not known (no SIZE answer yet, or it was refused).
constexpr std::uint64_t ftp_size_unknown = ~std::uint64_t{0};

struct ftp_request_t {
    std::string url;  // ftp://host[:port]/directory/file, percent-encoded
    // Empty: the URL's own user and password, else user "anonymous".
    std::string user;
    std::string password;
    std::uint64_t range_start = 0;
    std::uint64_t range_length = 0;  // 0 = to the end of the file
    std::uint32_t group_id = 0;      // bandwidth group of the data link; 0 = none
    bool urgent = false;
};

// The received bytes, shared with the owner, which may take bytes out of it
// as it grows.
struct ftp_body_t {
    std::shared_ptr<std::string> data = std::make_shared<std::string>();
    // File offset: the range start plus the bytes received, advanced after
    // each on_body_data (during the call it is the offset of the batch that
    // was just appended).
    std::uint64_t position = 0;
};

// Steps of the control conversation.
enum ftp_state_enum {
    ftp_state_idle = 0,            // not connected yet, or closed
    ftp_state_greeting = 1,        // connected, greeting awaited
    ftp_state_user_sent = 2,
    ftp_state_pass_sent = 3,
    ftp_state_cwd_sent = 4,
    ftp_state_type_sent = 5,
    ftp_state_size_sent = 6,
    ftp_state_rest_sent = 7,
    ftp_state_pasv_sent = 8,
    ftp_state_data_connecting = 9,
    ftp_state_retr_sent = 10,
    ftp_state_finished = 11,       // the range or the file is complete
};

struct ftp_status_t {
    // 0, a code of ftpclient_category, or the error a link closed with.
    boost::system::error_code error;
    int state = ftp_state_idle;
    std::uint32_t remote_ip = 0;  // the control connection's server, network order
    std::uint16_t remote_port = 0;
    std::uint16_t data_port = 0;  // from the PASV reply
    std::uint64_t file_size = ftp_size_unknown;
    bool resume_accepted = false;
    ftp_request_t request;
    ftp_reply_t last_reply;
    ftp_body_t body;
    std::uint64_t received_in_range = 0;
};

}  // namespace Core_FTPClient
