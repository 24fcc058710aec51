#pragma once
// The state byte every piece of a task has in its piece manager's table.
//
//   bits 0-1  0 missing, 1 requested (slices being fetched), 2 present and
//             verified, 3 present but not verified yet ("unchecked")
//   bit 2     partial: the piece has a slice record
//   bit 3     verification waits until the piece's queued writes are done
//   bits 4-5  priority: 0 not selected, 1..3 for file priorities 0..2
//   bit 6     fully selected: every file the piece touches is selected
//   bit 7     the piece has an entry in the piece cache
#include <cstdint>

namespace Core_BitTorrent {

enum piece_state_enum : std::uint8_t {
    piece_missing = 0,
    piece_requested = 1,
    piece_verified = 2,
    piece_unchecked = 3,
};

constexpr std::uint8_t piece_state_mask = 0x03;
constexpr std::uint8_t piece_partial_bit = 0x04;
constexpr std::uint8_t piece_verify_pending_bit = 0x08;
constexpr std::uint8_t piece_priority_mask = 0x30;
constexpr int piece_priority_shift = 4;
constexpr std::uint8_t piece_fully_selected_bit = 0x40;
constexpr std::uint8_t piece_cached_bit = 0x80;

constexpr std::uint8_t piece_state_of(std::uint8_t state) { return state & piece_state_mask; }
// Priority bits: 0 not selected, 1..3.
constexpr int piece_priority_of(std::uint8_t state) { return (state & piece_priority_mask) >> piece_priority_shift; }
// Priority bits for a file priority (-1 skipped gives 0).
constexpr std::uint8_t piece_priority_bits(std::int32_t file_priority) {
    return file_priority < 0 ? 0 : static_cast<std::uint8_t>(((file_priority > 2 ? 2 : file_priority) + 1)
                                                               << piece_priority_shift);
}

// Present: verified or unchecked.
constexpr bool piece_state_is_have(std::uint8_t state) { return piece_state_of(state) >= piece_verified; }
// Wanted: selected and not present.
constexpr bool piece_state_is_wanted(std::uint8_t state) {
    return piece_priority_of(state) != 0 && !piece_state_is_have(state);
}

}  // namespace Core_BitTorrent
