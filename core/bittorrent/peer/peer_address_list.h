#pragma once
// One of a task's address-record lists (new candidates, seen, dead, banned):
// the records in the order they were filed, plus a hash index of their
// addresses, so that asking whether an address is listed costs O(1) however
// many records trackers and peers have handed in. Owned by the task's peer
// pool; GUI thread only. Every change goes through this class so that the
// index never disagrees with the records.
#include "core/bittorrent/base/peer_addr.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace Core_BitTorrent {

inline const peer_addr_t& record_address(const peer_addr_t& record) { return record; }
template <class Record>
const peer_addr_t& record_address(const Record& record) {
    return record.addr;
}

template <class Record>
class PeerAddressList {
public:
    using iterator = typename std::vector<Record>::iterator;
    using const_iterator = typename std::vector<Record>::const_iterator;

    bool contains(std::uint32_t ip, std::uint16_t port) const { return index_.count(key(ip, port)) != 0; }

    // The first record of that address, or end(); an address that is not
    // listed is answered without a scan.
    iterator find(std::uint32_t ip, std::uint16_t port) {
        if (!contains(ip, port)) return records_.end();
        return std::find_if(records_.begin(), records_.end(), [&](const Record& r) {
            ++records_compared_;
            const peer_addr_t& a = record_address(r);
            return a.ip == ip && a.port == port;
        });
    }
    // Records compared by find's searches so far: what asking about
    // addresses cost beyond the index.
    std::uint64_t records_compared() const { return records_compared_; }

    void push_back(const Record& record) {
        records_.push_back(record);
        ++index_[key(record_address(record))];
    }

    iterator erase(iterator it) {
        forget(record_address(*it));
        return records_.erase(it);
    }

    template <class Predicate>
    void erase_if(Predicate predicate) {
        // Forgotten as they are judged: what remove_if leaves past the kept
        // records is not the removed ones.
        const auto first = std::remove_if(records_.begin(), records_.end(), [&](const Record& r) {
            if (!predicate(r)) return false;
            forget(record_address(r));
            return true;
        });
        records_.erase(first, records_.end());
    }

    void clear() {
        records_.clear();
        index_.clear();
    }

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    // Records may be changed in place, but never their address.
    Record& operator[](std::size_t i) { return records_[i]; }
    const Record& operator[](std::size_t i) const { return records_[i]; }
    iterator begin() { return records_.begin(); }
    iterator end() { return records_.end(); }
    const_iterator begin() const { return records_.begin(); }
    const_iterator end() const { return records_.end(); }
    const std::vector<Record>& records() const { return records_; }

private:
    static std::uint64_t key(std::uint32_t ip, std::uint16_t port) { return std::uint64_t{ip} << 16 | port; }
    static std::uint64_t key(const peer_addr_t& a) { return key(a.ip, a.port); }

    void forget(const peer_addr_t& a) {
        const auto it = index_.find(key(a));
        if (it != index_.end() && --it->second == 0) index_.erase(it);
    }

    std::vector<Record> records_;
    std::unordered_map<std::uint64_t, std::uint32_t> index_;  // address -> records with it
    std::uint64_t records_compared_ = 0;
};

}  // namespace Core_BitTorrent
