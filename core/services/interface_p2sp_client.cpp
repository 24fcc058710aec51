/*
 * Drives the restriction client's life and switches two task factories on and off around it. The
 * factories go in once the client has been created and come out before it is deleted.
 */
#include "core/services/interface_p2sp_client.h"

#include "core/common/core_globals.h"
#include "core/services/bittorrent_p2sp_client.h"
#include "core/services/restrict_client.h"
#include "core/services/torrent_download.h"

namespace Core_P2SPClient {

void InterfaceP2SPClient::initialize() {
    create_restrict_client();
    Core_BitTorrent::TorrentDownload::install_factory(true);
    // Every task made from now on coordinates its extra sources.
    Core_BitTorrent::BitTorrentP2SPClient::install_factory(true);
}

void InterfaceP2SPClient::start() {
    RestrictClient* client = restrict_client();
    // The null test comes first because the last one calls through the pointer.
    if (!client || Core_Common::core_globals.language != L"zh_CN" || !client->observer()) return;
    client->load_policy_file();
    client->schedule_query(RestrictClient::first_query_seconds);
}

void InterfaceP2SPClient::stop() {
    // Does nothing when there is no client, so it needs no successful start before it.
    if (RestrictClient* client = restrict_client()) client->stop();
}

void InterfaceP2SPClient::uninitialize() {
    Core_BitTorrent::TorrentDownload::install_factory(false);
    Core_BitTorrent::BitTorrentP2SPClient::install_factory(false);
    delete_restrict_client();
}

}  // namespace Core_P2SPClient
