#pragma once
// The FTP client's two entries of the wire layer's protocol table: the
// control connection (wire_protocol_ftp_control) and the data connection
// (wire_protocol_ftp_data), each served by the client adaptor,
// InterfaceWireCallbackClientTemplate<InterfaceFTPClientProtocol> and
// InterfaceWireCallbackClientTemplate<InterfaceFTPDataProtocol>.
namespace Core_FTPClient {

class FTPClient;
class FTPDataConnection;

struct InterfaceFTPClientProtocol {
    using wire_owner_t = FTPClient;
};

struct InterfaceFTPDataProtocol {
    using wire_owner_t = FTPDataConnection;
};

}  // namespace Core_FTPClient
