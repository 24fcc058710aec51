/*
 * Fills a host's module table with the class of each core module and its qualified name.
 * CoreModuleManager takes this function as its table when its caller passes none, and
 * create_core_modules runs it just before host_.create_modules(), so the list has to be complete
 * when it returns. The sequence of the calls is the order of creation: the common services come
 * first, then the socket and wire layers, then the protocols and the task modules between and
 * after them.
 */
#include "app/core_module_table.h"

#include "core/bittorrent/interface_bittorrent.h"
#include "core/bittorrent/protocol/interface_bittorrent_protocol.h"
#include "core/bittorrent/storage/interface_cached_file.h"
#include "core/common/core_host.h"
#include "core/common/crypto.h"
#include "core/common/interface_client_status.h"
#include "core/common/interface_log.h"
#include "core/common/interface_message.h"
#include "core/common/interface_test.h"
#include "core/common/interface_timer.h"
#include "core/network/interface_http_client_protocol.h"
#include "core/network/interface_http_server.h"
#include "core/network/interface_qmip_client.h"
#include "core/network/interface_soap_client.h"
#include "core/network/interface_soap_server.h"
#include "core/network/interface_socket.h"
#include "core/network/interface_upnp.h"
#include "core/network/interface_wire.h"
#include "core/services/interface_p2sp_client.h"
#include "core/services/interface_tracker_client.h"
#include "core/taskmanage/interface_multi_download.h"
#include "core/taskmanage/interface_remote_access.h"
#include "core/taskmanage/interface_task_manage.h"

// A name is a plain string beside its template argument and the compiler does not compare the two,
// so a renamed or moved class needs both changed together.
void register_core_modules(Core_Common::CoreHost& host) {
    host.register_module<Core_Common::InterfaceLog>("Core_Common::InterfaceLog");
    host.register_module<Core_Common::InterfaceMessage>("Core_Common::InterfaceMessage");
    host.register_module<Core_Common::InterfaceTimer>("Core_Common::InterfaceTimer");
    host.register_module<Core_Common::InterfaceClientStatus>("Core_Common::InterfaceClientStatus");
    host.register_module<Core_Common::InterfaceTest>("Core_Common::InterfaceTest");
    host.register_module<Core_Common::Crypto>("Core_Common::Crypto");
    // The socket layer precedes the wire layer; CoreModuleManager joins the two only after every
    // module is initialised.
    host.register_module<Core_Socket::InterfaceSocket>("Core_Socket::InterfaceSocket");
    host.register_module<Core_Wire::InterfaceWire>("Core_Wire::InterfaceWire");
    host.register_module<Core_BitTorrent::InterfaceBitTorrent>("Core_BitTorrent::InterfaceBitTorrent");
    host.register_module<Core_BitTorrent::InterfaceBitTorrentProtocol>("Core_BitTorrent::InterfaceBitTorrentProtocol");
    host.register_module<Core_TrackerClient::InterfaceTrackerClient>("Core_TrackerClient::InterfaceTrackerClient");
    host.register_module<Core_P2SPClient::InterfaceP2SPClient>("Core_P2SPClient::InterfaceP2SPClient");
    host.register_module<Core_SOAPClient::InterfaceSOAPClient>("Core_SOAPClient::InterfaceSOAPClient");
    host.register_module<Core_QMIPClient::InterfaceQMIPClient>("Core_QMIPClient::InterfaceQMIPClient");
    host.register_module<Core_SOAPServer::InterfaceSOAPServer>("Core_SOAPServer::InterfaceSOAPServer");
    host.register_module<Core_MultiDownload::InterfaceMultiDownload>("Core_MultiDownload::InterfaceMultiDownload");
    host.register_module<Core_HTTPClient::InterfaceHTTPClientProtocol>("Core_HTTPClient::InterfaceHTTPClientProtocol");
    host.register_module<Core_CachedFile::InterfaceCachedFile>("Core_CachedFile::InterfaceCachedFile");
    // The place in this list does not decide which protocol is offered an incoming link first;
    // protocol_table() in CoreModuleManager does.
    host.register_module<Core_HTTPServer::InterfaceHTTPServer>("Core_HTTPServer::InterfaceHTTPServer");
    host.register_module<Core_TaskManage::InterfaceTaskManage>("Core_TaskManage::InterfaceTaskManage");
    // Registered in every run: debug mode decides only whether the panel is enabled, in
    // core_globals, which init_core sets before this table is filled.
    host.register_module<Core_RemoteAccess::InterfaceRemoteAccess>("Core_RemoteAccess::InterfaceRemoteAccess");
    host.register_module<Core_UPNP::InterfaceUPNP>("Core_UPNP::InterfaceUPNP");
}
