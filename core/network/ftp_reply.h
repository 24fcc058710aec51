#pragma once
// Replies on an FTP control connection: framing of one (possibly multi-line)
// reply from the received bytes, and the two server limit replies that count
// as "too many users".
#include <cstddef>
#include <string>

namespace Core_FTPClient {

struct ftp_reply_t {
    int code = 0;
    // Every line of the reply, each with its CR LF.
    std::string text;
};

enum ftp_reply_read_enum {
    ftp_reply_incomplete,  // more bytes are needed; nothing is consumed
    ftp_reply_complete,
    ftp_reply_too_long,    // no reply ends within max_ftp_reply_size bytes
};

// A reply larger than this is not waited for: a server that never ends its
// reply would otherwise make the client buffer without bound.
constexpr std::size_t max_ftp_reply_size = 64 * 1024;

// Reads one reply from the start of data. Lines end in CR LF; the reply ends
// with the first line of more than three characters whose first three are
// digits, not "000", followed by a blank; that number is the code. On
// ftp_reply_complete, consumed is the reply's length (bytes after it are the
// next reply's).
ftp_reply_read_enum read_ftp_reply(const char* data, std::size_t length, ftp_reply_t& out,
                                   std::size_t& consumed);

// Whole reply texts, compared in lower case without trailing blanks, CR, LF
// and tabs: the server's limit of concurrent sessions from one address, and
// its limit of pending passive requests from one address.
bool is_session_limit_reply(const std::string& text);
bool is_pending_pasv_reply(const std::string& text);

}  // namespace Core_FTPClient
