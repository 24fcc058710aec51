/*
 * Applies each operation on a file's extra sources to the HTTP list first and the UDP list second.
 * The lists share ownership of the sources, so a source outlives its removal here while another
 * shared pointer holds it.
 */
#include "core/bittorrent/sources/p2sp_client_list.h"

#include "core/bittorrent/sources/p2sp_client.h"

#include <boost/bind/bind.hpp>

namespace Core_BitTorrent {

namespace {

void cancel_in(std::list<boost::shared_ptr<P2spClient>>& sources, std::uint64_t offset, std::uint32_t length) {
    for (const boost::shared_ptr<P2spClient>& source : sources) {
        if (!source->is_active() || source->range_offset != offset || source->range_length != length) continue;
        source->download_finish(true);
        P2spClient* raw = source.get();
        // Posted after download_finish, since an HTTP source cancels its sender's pending messages
        // there and would drop this one. The raw pointer is enough: the sender belongs to the
        // source and drops waiting messages with it.
        source->sender.post(boost::bind(&P2spClient::download_one_piece, raw, true),
                            "P2spClient::download_one_piece");
    }
}

}  // namespace

P2spClientList::~P2spClientList() { destroy_all(); }

void P2spClientList::stop_all() {
    // A copy: a source may be released while it stops.
    for (const auto& sources : {m_http_clients, m_udp_clients}) {
        for (const boost::shared_ptr<P2spClient>& source : sources) source->download_finish(false);
    }
}

void P2spClientList::destroy_all() {
    m_http_clients.clear();
    m_udp_clients.clear();
}

void P2spClientList::count_http_sources(std::uint32_t& active, std::uint32_t& candidates, bool& priority) const {
    active = 0;
    candidates = 0;
    priority = false;
    for (const boost::shared_ptr<P2spClient>& source : m_http_clients) {
        if (source->is_candidate()) {
            ++candidates;
            if (source->is_priority_kind()) priority = true;
        } else {
            // Active here means only that the source left the connect round; one that has finished
            // or stopped counts too.
            ++active;
        }
    }
}

void P2spClientList::cancel_range(std::uint64_t offset, std::uint32_t length) {
    cancel_in(m_http_clients, offset, length);
    cancel_in(m_udp_clients, offset, length);
}

}  // namespace Core_BitTorrent
