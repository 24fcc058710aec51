#include "core/bittorrent/p2sp_client_list.h"

namespace Core_BitTorrent {

P2spClientList::~P2spClientList() {
    m_http_clients.clear();
    m_udp_clients.clear();
}

}  // namespace Core_BitTorrent
