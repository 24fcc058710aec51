#pragma once
// The data connection of one FTP download: a link on the FTP data slot that
// hands every event to its client. The client owns it and deletes it once
// its link is gone.
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>

namespace Core_Wire {
class WireLinkLayer;
}

namespace Core_FTPClient {

class FTPClient;

class FTPDataConnection {
public:
    explicit FTPDataConnection(FTPClient* client) : client_(client) {}
    // Closes silently.
    ~FTPDataConnection() { close(); }
    FTPDataConnection(const FTPDataConnection&) = delete;
    FTPDataConnection& operator=(const FTPDataConnection&) = delete;

    // Queues the connect; false when the wire layer made no link.
    bool open(const std::string& host, std::uint16_t port, bool urgent);
    // Closes the link; no event of it follows.
    void close();
    void join_group(std::uint32_t group_id);

    // The wire layer's client adaptor calls these; each hands the event to
    // the client, which may delete this object there.
    void on_wire_connected(Core_Wire::WireLinkLayer* link);
    void on_wire_connect_failed(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error);
    std::int32_t on_wire_received(Core_Wire::WireLinkLayer* link, const char* data, std::uint32_t length,
                                  std::uint32_t fresh);
    void on_wire_close(Core_Wire::WireLinkLayer* link, const boost::system::error_code& error);

private:
    FTPClient* client_;
    Core_Wire::WireLinkLayer* link_ = nullptr;
};

}  // namespace Core_FTPClient
