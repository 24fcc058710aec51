#pragma once
// Who sent the bad data of pieces that failed their hash check. A piece
// made of one peer's blocks convicts that peer at once. A piece that mixes
// senders only says that one of them lied: the checksum of every slice and
// its sender are kept, and once the piece passes, each sender whose slice
// differs from the good data is blamed. A peer that sends one wrong block
// in every piece is thus found however the pieces mix. Meanwhile every peer
// of a failed mixed piece is named for parole (asked only for pieces of its
// own until one passes, so its next bad piece convicts it at once), the
// peers of a passed piece are vouched for, and a piece that failed twice is
// named for a single source. Owned by the piece manager's data
// (PieceManageData); GUI thread only.
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace Core_BitTorrent {

// What one verdict says of the peers that sent the piece's data.
struct piece_verdict_t {
    // Senders to strike, once for each failed attempt they spoiled.
    std::vector<std::uint32_t> blamed;
    // The piece failed while mixing senders: each peer of it, not blamed.
    std::vector<std::uint32_t> paroled;
    // The piece passed: each peer whose data is in it, and the one that
    // sent all of it (no_sender when they mixed).
    std::vector<std::uint32_t> vouched;
    std::uint32_t sole = 0xFFFFFFFFu;
};

class PieceBlame {
public:
    // A slice whose data came from no peer (a P2SP source, the piece-part
    // file) or from nobody yet.
    static constexpr std::uint32_t no_sender = 0xFFFFFFFFu;
    // Failed attempts kept per piece, and pieces with failures kept; older
    // or further ones are not kept (memory stays bounded whatever peers send).
    static constexpr std::size_t max_failures_per_piece = 4;
    static constexpr std::size_t max_failed_pieces = 1024;
    // Failures after which a piece is fetched from one source alone: mixing
    // senders twice did not find the culprit.
    static constexpr std::uint32_t failures_to_fetch_alone = 2;

    // The data of `slice` (of `slice_count`) of the piece now comes from
    // `sender` (no_sender for other sources).
    void note_sender(std::int32_t piece, std::uint32_t slice, std::uint32_t slice_count, std::uint32_t sender);
    // The piece's data is gone without a verdict (a failed read or write):
    // its senders are forgotten; earlier failures stay.
    void forget_senders(std::int32_t piece);
    void clear();

    // Whether the verification of the piece needs its slices' checksums:
    // it failed before, or its data mixes senders.
    bool watching(std::int32_t piece) const;
    // CRC-32 of every `slice_size` bytes of the piece's data.
    static std::vector<std::uint32_t> slice_checksums(const char* data, std::uint32_t size, std::uint32_t slice_size);
    // The piece's verdict; `checksums` as slice_checksums gave them when
    // watching(), else empty.
    piece_verdict_t on_verified(std::int32_t piece, bool passed, const std::vector<std::uint32_t>& checksums);
    // The piece failed failures_to_fetch_alone times with a peer in it and
    // has not passed since.
    bool fetch_alone(std::int32_t piece) const;

    std::size_t failed_pieces() const { return failures_.size(); }

private:
    struct sent_slice_t {
        std::uint32_t sender = no_sender;
        std::uint32_t checksum = 0;
    };
    using attempt_t = std::vector<sent_slice_t>;

    // The only sender of every slice, or no_sender when they mix (or some
    // came from no peer).
    static std::uint32_t sole_sender(const std::vector<std::uint32_t>& senders);
    // Each peer among the senders once, in the order met.
    static std::vector<std::uint32_t> distinct_peers(const std::vector<std::uint32_t>& senders);

    std::unordered_map<std::int32_t, std::vector<std::uint32_t>> senders_;
    std::unordered_map<std::int32_t, std::vector<attempt_t>> failures_;
    // Failures with a peer in them, per piece (at most max_failed_pieces).
    std::unordered_map<std::int32_t, std::uint32_t> times_failed_;
};

}  // namespace Core_BitTorrent
