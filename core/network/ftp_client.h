#pragma once
// A passive-mode FTP download of one byte range of one file. The control
// connection (the FTP control slot of the wire layer) logs in and asks in a
// fixed order: USER (PASS when asked), CWD to the file's directory, TYPE I,
// SIZE, PASV; once the data connection (FTP data slot) is up, REST with the
// range start and RETR. The data connection always goes to the control
// connection's server, whatever address the PASV reply names, so a server
// cannot point the client at a third host. Received bytes gather in a body
// shared with the owner. Everything runs on the core's thread.
#include "core/network/ftp_records.h"

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_FTPClient {

class FTPDataConnection;
class InterfaceFTPClientCallback;

class FTPClient {
public:
    explicit FTPClient(InterfaceFTPClientCallback* owner);
    // Closes silently.
    ~FTPClient();
    FTPClient(const FTPClient&) = delete;
    FTPClient& operator=(const FTPClient&) = delete;

    // Drops any earlier transfer silently, resets the status and opens the
    // control connection to the URL's host and port (default 21). False, and
    // no callback follows, when the scheme is not ftp, the URL names no host
    // or no file, a command argument (user, password, directory or file
    // name, percent-decoded) holds CR, LF or NUL, or the wire layer is
    // stopped.
    bool start(const ftp_request_t& request);
    // Closes both connections; no callback follows. The status stays.
    void close();

    const ftp_status_t& status() const { return status_; }
    // The directory and file name the commands use (percent-decoded; the
    // root directory as "/").
    const std::string& directory() const { return directory_; }
    const std::string& file_name() const { return file_name_; }

    // The wire layer's client adaptor calls these for the control link.
    void on_wire_connected(Core_Wire::WireLinkLayer* link);
    void on_wire_connect_failed(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error);
    std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                  std::uint32_t fresh);
    void on_wire_close(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error);

    // The data connection calls these.
    void on_data_connected();
    void on_data_connect_failed(const boost::system::error_code& error);
    std::int32_t on_data_received(const char* data, std::uint32_t length);
    void on_data_closed();

private:
    // Handles one reply of the control conversation; false closes the
    // control connection.
    bool handle_reply(const ftp_reply_t& reply);
    // Stores the reply (and the error, when code is not 0) and asks the
    // owner; false when the owner wants the connection closed or replaced
    // the transfer meanwhile.
    bool report(const ftp_reply_t& reply, int code = 0);
    void send_command(const std::string& text);
    bool read_file_size(const ftp_reply_t& reply);
    bool read_data_port(const ftp_reply_t& reply);
    bool open_data_connection();
    void close_data_connection();
    void set_error(int code);

    InterfaceFTPClientCallback* owner_;
    Core_Wire::WireLinkLayer* control_link_ = nullptr;
    std::unique_ptr<FTPDataConnection> data_;
    ftp_status_t status_;
    std::string user_;
    std::string password_;
    std::string directory_;
    std::string file_name_;
    // Changes whenever the transfer is closed or replaced, so that work
    // after an owner's callback stops when the owner did so.
    std::uint64_t generation_ = 0;
};

}  // namespace Core_FTPClient
