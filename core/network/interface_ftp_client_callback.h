#pragma once
// What the owner of an FTP download hears, in the order of its slots. The
// owner may call FTPClient::close or FTPClient::start from any of them, but
// must not destroy the client there.
#include "core/network/ftp_records.h"

#include <string>

namespace Core_FTPClient {

class FTPClient;

class InterfaceFTPClientCallback {
public:
    virtual ~InterfaceFTPClientCallback() = default;

    // A command is about to be sent (its text with CR LF).
    virtual void on_command(FTPClient* client, const std::string& command) = 0;
    // A complete reply arrived (the status already holds it and any error
    // it set). False closes the control connection.
    virtual bool on_reply(FTPClient* client, const ftp_reply_t& reply) = 0;
    // Bytes were appended to the body.
    virtual void on_body_data(FTPClient* client, const ftp_body_t& body) = 0;
    virtual void on_control_connected(FTPClient* client) = 0;
    virtual void on_control_connect_failed(FTPClient* client) = 0;
    // The control connection is gone, or the transfer ended unfinished.
    virtual void on_closed(FTPClient* client) = 0;
    virtual void on_data_connect_failed(FTPClient* client) = 0;
    virtual void on_transfer_complete(FTPClient* client) = 0;
};

}  // namespace Core_FTPClient
