#pragma once
// The slice record of one partially downloaded piece: a state entry for
// every 16384-byte slice, and per source the number of requests it made on
// the piece, so that its share can be withdrawn when it leaves.
//
// Slice state bits: 0x80 requested (a request is outstanding), 0x40 written
// to disk, 0x20 held in the piece's cache block; the low five bits are
// always zero. A slice is free below 0x20, has data with 0x40 or 0x20, and
// is requested without data with 0x80 alone.
#include "core/common/pool_allocate_fast.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Core_BitTorrent {

struct slice_entry_t {
    std::uint8_t state = 0;
    std::uint8_t request_count = 0;  // saturates at 255
};

// A byte range inside a piece.
struct slice_range_t {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;

    friend bool operator==(const slice_range_t&, const slice_range_t&) = default;
};

// Who delivered (or was asked for) a piece's data.
enum piece_source_kind_enum : std::int32_t {
    source_kind_unknown = -1,  // data whose source is no longer known (restored, or kept over a stop)
    source_kind_bt = 0,        // a BitTorrent peer
    source_kind_p2sp = 1,
    source_kind_emule = 2,
    source_kind_piece_part = 3,
};

// Receives the record's error lines.
using slice_log_sink_t = std::function<void(const std::wstring&)>;

class PieceSliceManage : public Core_Common::pool_allocate_fast<PieceSliceManage, 32, 4096> {
public:
    static constexpr std::uint32_t default_slice_size = 16384;
    static constexpr std::uint8_t slice_requested = 0x80;
    static constexpr std::uint8_t slice_written = 0x40;
    static constexpr std::uint8_t slice_cached = 0x20;
    static constexpr std::uint8_t slice_data_bits = slice_written | slice_cached;

    // Every slice free, no contributors.
    explicit PieceSliceManage(std::uint32_t piece_size);

    // Slices of a piece of that size (at least one).
    static std::uint32_t slice_count_of(std::uint32_t piece_size);
    std::uint32_t slice_count() const { return static_cast<std::uint32_t>(slices_.size()); }
    std::uint32_t piece_size() const { return piece_size_; }
    // The last slice may be short.
    std::uint32_t slice_length(std::uint32_t index) const;
    std::uint32_t slice_offset(std::uint32_t index) const { return index * default_slice_size; }

    static bool has_data(std::uint8_t state) { return (state & slice_data_bits) != 0; }
    static bool is_free(std::uint8_t state) { return state < slice_cached; }
    static bool is_requested_without_data(std::uint8_t state) {
        return (state & slice_requested) && !has_data(state);
    }

    // A slice's state bits and the requests outstanding for it.
    std::uint8_t state_of(std::uint32_t index) const { return slices_[index].state; }
    std::uint8_t request_count_of(std::uint32_t index) const { return slices_[index].request_count; }

    // The one way a slice's state changes, so that the counts and the
    // lowest-index hints the questions below answer from stay true.
    void set_state(std::uint32_t index, std::uint8_t state);
    // One more outstanding request for the slice (saturates at 255).
    void count_slice_request(std::uint32_t index);
    // One request fewer (never below zero); the requests left.
    std::uint8_t withdraw_slice_request(std::uint32_t index);
    // Every slice loses its cache bit (the piece's cache block is gone).
    void forget_cached_data();
    // Every slice holding data gains that store's bit.
    void mark_data_stored(std::uint8_t store_bit);

    // One bit per slice, most significant bit first; a bit is set for a
    // slice written to disk.
    std::string to_slice_text() const;
    // False, changing nothing, when the text is too short; otherwise every
    // slice whose bit is set becomes written (its request flag cleared), and
    // such restored data counts as from an unknown source.
    bool from_slice_text(const std::string& text);

    // Answered from counts kept by set_state: a piece of 1 GiB has 65,536
    // slices, and these are asked for every block received or requested.
    bool is_untouched() const { return touched_count_ == 0; }
    bool all_slices_have_data() const { return data_count_ == slices_.size(); }
    bool any_slice_written() const { return written_count_ != 0; }
    bool all_slices_written() const { return written_count_ == slices_.size(); }
    // The lowest such index, -1 when there is none; amortised constant time
    // (a hint of the lowest candidate moves forward as slices are taken and
    // back when one is given up).
    std::int32_t first_free_slice() const;
    std::int32_t first_requested_without_data() const;
    // Maximal runs of slices on disk only (0x40 without 0x20), appended.
    void written_ranges(std::vector<slice_range_t>& out) const;
    // Maximal runs of slices in the cache only (0x20 without 0x40), appended.
    void cached_ranges(std::vector<slice_range_t>& out) const;

    // One more request of that source on the piece.
    void count_request(std::int32_t kind, std::uint32_t identity);
    // Withdraws one request of the source; a source with none left is
    // reported to the sink (when set) instead.
    void drop_contribution(const slice_log_sink_t& sink, std::int32_t piece, std::uint32_t identity,
                           std::int32_t kind);
    // The requests counted for that source (0 for one never counted).
    std::int32_t source_requests(std::int32_t kind, std::uint32_t identity) const;
    // Sources with at least one counted request.
    std::uint32_t contributor_count() const;
    // The counted requests name that source and no other (nor any data of
    // unknown origin).
    bool only_contributor(std::int32_t kind, std::uint32_t identity) const;
    // Forgets every source (their identities mean nothing once the sources
    // are gone); data already held is then of unknown origin, so a later
    // failure of the piece is never blamed on one source alone.
    void forget_contributors();

    // The text after "peer_id=N" in the error line.
    static const wchar_t* source_kind_label(std::int32_t kind);

private:
    void ranges_with(std::uint8_t bits, std::vector<slice_range_t>& out) const;

    std::vector<slice_entry_t> slices_;
    std::uint32_t piece_size_;
    std::uint32_t touched_count_ = 0;  // requested or holding data
    std::uint32_t data_count_ = 0;
    std::uint32_t written_count_ = 0;
    std::uint32_t waiting_count_ = 0;  // requested without data
    // No slice below these is free, respectively requested without data.
    mutable std::uint32_t free_hint_ = 0;
    mutable std::uint32_t waiting_hint_ = 0;
    std::map<std::int32_t, std::map<std::uint32_t, std::int8_t>> contributors_;
};

}  // namespace Core_BitTorrent
