#pragma once
// The extra sources (HTTP mirrors and the private UDP protocol) that fetch
// one download file's data. Owned by the file's CFileEntry. The source
// classes belong to the peer side; the list holds them by shared pointer, so
// it can own and release them without seeing their definitions.
#include <boost/shared_ptr.hpp>

#include <list>

namespace Core_BitTorrent {

class CFileEntry;
class p2sp_http_client_t;
class p2sp_udp_client_t;

class P2spClientList {
public:
    explicit P2spClientList(CFileEntry* entry) : m_entry(entry) {}
    // Releases every source of both lists.
    ~P2spClientList();
    P2spClientList(const P2spClientList&) = delete;
    P2spClientList& operator=(const P2spClientList&) = delete;

    CFileEntry* entry() const { return m_entry; }

    std::list<boost::shared_ptr<p2sp_http_client_t>> m_http_clients;
    std::list<boost::shared_ptr<p2sp_udp_client_t>> m_udp_clients;

private:
    CFileEntry* m_entry;
};

}  // namespace Core_BitTorrent
