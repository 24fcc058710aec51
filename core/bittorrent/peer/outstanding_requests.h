#pragma once

// The blocks this side has asked one peer for and not yet had, in the order
// sent, with an index beside the list: while picking, every candidate block
// is asked "already asked here?", and with a deep queue a scan of the list
// for each made that the peer's largest cost. Owned by BitTorrentPeer.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_set>
#include <vector>

namespace Core_BitTorrent {

struct block_request_t {
    std::uint32_t index = 0;
    std::uint32_t begin = 0;
    std::uint32_t length = 0;
    friend bool operator==(const block_request_t&, const block_request_t&) = default;
};

struct outstanding_request_t {
    block_request_t block;
    std::int64_t sent_at = 0;  // core clock, ms
    // Counts up with every request sent to the peer (asked again included):
    // the order in which the peer should answer.
    std::uint64_t serial = 0;
};

class OutstandingRequests {
public:
    // A deque: the answers come in the order asked, so nearly every block
    // leaves from the front.
    using list_t = std::deque<outstanding_request_t>;

    bool contains(const block_request_t& block) const { return index_.count(block) != 0; }
    // Adds a block not yet in the list at its end; false (nothing added) for
    // one that is.
    bool push_back(const outstanding_request_t& request);
    // Takes the block's record out; false when it is not asked here.
    bool erase(const block_request_t& block, outstanding_request_t& removed);
    // Takes the first n records out, in order.
    std::vector<outstanding_request_t> take_front(std::size_t n);
    list_t take_all();

    std::size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    const outstanding_request_t& operator[](std::size_t i) const { return list_[i]; }
    list_t::const_iterator begin() const { return list_.begin(); }
    list_t::const_iterator end() const { return list_.end(); }

private:
    struct block_hash_t {
        std::size_t operator()(const block_request_t& b) const noexcept {
            return std::hash<std::uint64_t>{}((std::uint64_t{b.index} << 32 | b.begin) ^
                                              (std::uint64_t{b.length} << 45));
        }
    };
    list_t list_;
    std::unordered_set<block_request_t, block_hash_t> index_;
};

}  // namespace Core_BitTorrent
