// Server replies on an FTP control connection, read the way the client reads
// its receive buffer: reply after reply from the front, each consumed reply
// lying within the bytes and carrying a code of three digits, and the limit
// replies compared on every text read.
#include "core/network/ftp_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t offset = 0;
    while (offset < size) {
        Core_FTPClient::ftp_reply_t reply;
        std::size_t consumed = 0;
        const auto read = Core_FTPClient::read_ftp_reply(bytes + offset, size - offset, reply, consumed);
        if (read != Core_FTPClient::ftp_reply_complete) break;
        if (consumed == 0 || consumed > size - offset || reply.code < 1 || reply.code > 999 ||
            reply.text.size() > Core_FTPClient::max_ftp_reply_size)
            std::abort();
        Core_FTPClient::is_session_limit_reply(reply.text);
        Core_FTPClient::is_pending_pasv_reply(reply.text);
        offset += consumed;
    }
    return 0;
}
