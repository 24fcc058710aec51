#pragma once
// A peer with every piece, as a test or benchmark drives the piece manager
// with it: up to `depth` requests in flight, refilled from the manager's
// picks and answered oldest first. A block it asked for already is no
// duplicate to it, as to a real peer. The caller owns it for one download.
#include "core/bittorrent/pieces/piece_manage.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv_test {

class PeerRequestWindow {
public:
    struct request_t {
        std::int32_t piece;
        std::uint32_t offset, length;
    };

    PeerRequestWindow(Core_BitTorrent::PieceManage& manage, const Core_BitTorrent::BitField& have,
                      std::uint32_t source, std::size_t depth)
        : manage_(manage), have_(have), source_(source), depth_(depth) {}

    // Fills the window from the manager's picks, then takes its oldest
    // request; false once nothing is in flight and nothing is left to pick.
    bool next(request_t& out) {
        const Core_BitTorrent::is_slice_requested_p2sp_conv_func_type skip =
            [this](std::int32_t piece, std::uint32_t offset, std::uint32_t) {
                return std::any_of(in_flight_.begin(), in_flight_.end(),
                                   [&](const request_t& r) { return r.piece == piece && r.offset == offset; });
            };
        while (in_flight_.size() < depth_) {
            request_t r{};
            if (!manage_.pick_block_for_peer(have_, current_, skip, source_, r.piece, r.offset, r.length)) break;
            current_ = r.piece;
            in_flight_.push_back(r);
        }
        if (in_flight_.empty()) return false;
        out = in_flight_.front();
        in_flight_.erase(in_flight_.begin());
        return true;
    }

private:
    Core_BitTorrent::PieceManage& manage_;
    const Core_BitTorrent::BitField& have_;
    std::uint32_t source_;
    std::size_t depth_;
    std::int32_t current_ = -1;
    std::vector<request_t> in_flight_;
};

}  // namespace qv_test
