/*
 * Withdraws a byte range from a file's extra sources once its data came from elsewhere: an active
 * source on exactly that offset and length ends its request and later asks for another.
 */
#include "core/bittorrent/p2sp_client_list.h"

#include "core/bittorrent/p2sp_client.h"

#include <boost/bind/bind.hpp>

namespace Core_BitTorrent {

namespace {

void cancel_in(std::list<boost::shared_ptr<P2spClient>>& sources, std::uint64_t offset, std::uint32_t length) {
    for (const boost::shared_ptr<P2spClient>& source : sources) {
        if (!source->is_active() || source->range_offset != offset || source->range_length != length) continue;
        source->download_finish(true);
        P2spClient* raw = source.get();
        // Posted, so no new range is picked while the lists are still being walked.
        source->sender.post(boost::bind(&P2spClient::download_one_piece, raw, true),
                            "P2spClient::download_one_piece");
    }
}

}  // namespace

P2spClientList::~P2spClientList() {
    m_http_clients.clear();
    m_udp_clients.clear();
}

void P2spClientList::cancel_range(std::uint64_t offset, std::uint32_t length) {
    cancel_in(m_http_clients, offset, length);
    cancel_in(m_udp_clients, offset, length);
}

}  // namespace Core_BitTorrent
