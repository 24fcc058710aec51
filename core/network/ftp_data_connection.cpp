/*
 * Carries one data link of the wire layer for an FTPClient and passes the link's events on to that
 * client, which keeps the transfer's state. A handler's call to the client comes last, as the
 * client may delete this object during it.
 */
#include "core/network/ftp_data_connection.h"

#include "core/network/ftp_client.h"
#include "core/network/wire_identifiers.h"
#include "core/network/wire_link_calls.h"

namespace Core_FTPClient {

bool FTPDataConnection::open(const std::string& host, std::uint16_t port, bool urgent) {
    Core_Wire::wire_connect(this, link_, Core_Wire::wire_protocol_ftp_data, host, port,
                            Core_Wire::tcp_caller_ftp_task, urgent);
    return link_ != nullptr;
}

void FTPDataConnection::close() {
    if (link_) Core_Wire::wire_close(this, link_);
    link_ = nullptr;
}

void FTPDataConnection::join_group(std::uint32_t group_id) {
    if (link_ && group_id != 0) Core_Wire::join_group(link_, this, group_id);
}

void FTPDataConnection::on_wire_connected(Core_Wire::WireLinkLayer*) { client_->on_data_connected(); }

void FTPDataConnection::on_wire_connect_failed(Core_Wire::WireLinkLayer*, const boost::system::error_code& error) {
    client_->on_data_connect_failed(error);
}

std::int32_t FTPDataConnection::on_wire_received(Core_Wire::WireLinkLayer*, const char* data, std::uint32_t length,
                                                 std::uint32_t) {
    // Nothing of this object is touched after the call: the client may
    // delete it there.
    return client_->on_data_received(data, length);
}

void FTPDataConnection::on_wire_close(Core_Wire::WireLinkLayer*, const boost::system::error_code&) {
    // Cleared first, because on_data_closed() calls close() on this object and then destroys it; a
    // null link keeps that from closing the link a second time.
    link_ = nullptr;
    client_->on_data_closed();
}

}  // namespace Core_FTPClient
