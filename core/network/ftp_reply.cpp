/*
 * Frames replies of an FTP control connection from bytes the caller has buffered, and recognises
 * two limit replies by their whole text. The reader keeps no state between calls: an unfinished
 * reply is scanned again from its first byte, so the caller must offer the same bytes again with
 * the newer ones behind them.
 */
#include "core/network/ftp_reply.h"

#include "core/common/string_utils.h"

#include <boost/regex.hpp>

#include <algorithm>
#include <cstring>

namespace Core_FTPClient {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code of a line that ends a reply, else 0.
int final_line_code(const char* line, std::size_t size) {
    // "226\r\n" has a CR in fourth place and "226-" a hyphen, so neither ends a reply.
    if (size <= 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) || line[3] != ' ') return 0;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

bool full_match(const std::string& text, const boost::regex& pattern) {
    std::string subject = Core_Common::to_lower_copy(text);
    const std::size_t end = subject.find_last_not_of(" \r\n\t");
    // A text of blanks alone gives npos and becomes empty.
    subject.erase(end == std::string::npos ? 0 : end + 1);
    try {
        return boost::regex_match(subject, pattern);
    } catch (const std::runtime_error&) {
        // The matcher gave up on an input too complex for it: no match.
        return false;
    }
}

}  // namespace

ftp_reply_read_enum read_ftp_reply(const char* data, std::size_t length, ftp_reply_t& out,
                                   std::size_t& consumed) {
    consumed = 0;
    const std::size_t limit = std::min(length, max_ftp_reply_size);
    std::size_t start = 0;
    std::size_t search = 0;
    while (search < limit) {
        const char* end = static_cast<const char*>(std::memchr(data + search, '\n', limit - search));
        if (!end) break;
        const std::size_t next = static_cast<std::size_t>(end - data) + 1;
        // Steps past a bare LF while start stays put, so the line grows until its CR LF.
        search = next;
        // A line ends only in CR LF; a bare LF belongs to the line.
        if (next - start < 2 || data[next - 2] != '\r') continue;
        const int code = final_line_code(data + start, next - start);
        if (code != 0) {
            out.code = code;
            // Copied from data, not from start, to keep the earlier lines: "150-Hi\r\n226
            // Done\r\n" gives code 226 and consumed 18.
            out.text.assign(data, next);
            consumed = next;
            return ftp_reply_complete;
        }
        start = next;
    }
    return length >= max_ftp_reply_size ? ftp_reply_too_long : ftp_reply_incomplete;
}

bool is_session_limit_reply(const std::string& text) {
    // Built once, on the first call; in lower case because full_match lowers the subject.
    static const boost::regex pattern(
        "(\\d+) not logged in, only (\\d+) sessions from same ip allowed concurrently(\\S*)");
    return full_match(text, pattern);
}

bool is_pending_pasv_reply(const std::string& text) {
    static const boost::regex pattern(
        "(\\d+) unable to listen, too many pending pasv requests from same client ip.");
    return full_match(text, pattern);
}

}  // namespace Core_FTPClient
