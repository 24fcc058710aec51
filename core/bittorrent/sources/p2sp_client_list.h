#pragma once
// The extra sources (HTTP mirrors, web seeds and the private UDP protocol)
// that fetch one download file's data. Owned by the task's file layout
// (Storage::sources), one list beside each CFileEntry. The
// source classes belong to the peer side and derive from P2spClient; the
// list owns them by shared pointer.
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <list>

namespace Core_BitTorrent {

class CFileEntry;
class P2spClient;
class P2spSourceHandler;

class P2spClientList {
public:
    explicit P2spClientList(CFileEntry* entry) : m_entry(entry) {}
    // Releases every source of both lists.
    ~P2spClientList();
    P2spClientList(const P2spClientList&) = delete;
    P2spClientList& operator=(const P2spClientList&) = delete;

    CFileEntry* entry() const { return m_entry; }

    // A range arrived from another source: every active source, HTTP ones
    // first, whose current range is exactly this one ends its request as a
    // duplicate and is told, through a posted message, to ask for another
    // range. A range that only overlaps is left alone.
    void cancel_range(std::uint64_t offset, std::uint32_t length);
    // Ends the request of every source, HTTP ones first (not as duplicates).
    void stop_all();
    // Deletes every source, HTTP ones first.
    void destroy_all();
    // Over the HTTP sources: those the connect round may start (candidates),
    // the others (active), and whether a candidate is a web seed or a VIP
    // mirror.
    void count_http_sources(std::uint32_t& active, std::uint32_t& candidates, bool& priority) const;

    // The pool link: set while the task runs extra sources for the file.
    P2spSourceHandler* pool = nullptr;

    std::list<boost::shared_ptr<P2spClient>> m_http_clients;
    std::list<boost::shared_ptr<P2spClient>> m_udp_clients;

private:
    CFileEntry* m_entry;
};

}  // namespace Core_BitTorrent
