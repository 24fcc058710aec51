#pragma once
// Byte-rate meter: a ring of one-second counters and a 64-bit total.
#include "core/common/timestamp.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace Core_Common {

namespace speed_detail {

// Counters are 32-bit; a burst that would overflow one stays at the limit
// instead of wrapping into a negative rate.
inline std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
    const std::int64_t sum = std::int64_t{a} + b;
    if (sum > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (sum < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(sum);
}

// Moves a ring of counters up by d >= 1 places (counter k becomes the one
// d places below it) and zeroes the places that moved in; d at or beyond the
// ring's size empties it.
template <std::size_t Size>
void shift_ring(std::array<std::int32_t, Size>& ring, std::int64_t d) {
    constexpr auto size = static_cast<std::int64_t>(Size);
    if (d < size) {
        for (std::int64_t k = size - 1; k >= d; --k) ring[k] = ring[k - d];
    }
    for (std::int64_t k = 0; k < std::min(d, size); ++k) ring[k] = 0;
}

}  // namespace speed_detail

// N one-second slots: slots[0] counts the running second, slots[k] the
// second k seconds ago. The inherited stamp is the construction time.
template <int N>
class SpeedMeter : public timestamp_auto {
    static_assert(N >= 2, "a meter needs at least one completed second");

public:
    static constexpr int slot_count = N;
    static constexpr std::int32_t slice_size = 16384;

    SpeedMeter() { slots.fill(0); }

    // Moves the ring to the current second; every operation starts with it.
    void shift() {
        const auto s = static_cast<std::int32_t>(elapsed_seconds());
        const std::int64_t d = std::int64_t{s} - last_second;
        if (d <= 0) return;
        speed_detail::shift_ring(slots, d);
        last_second = s;
    }

    void add(std::int32_t n) {
        shift();
        total += n;
        slots[0] = speed_detail::saturating_add(slots[0], n);
    }

    // Counts one 16 KiB slice; returns its size.
    std::int32_t add_slice() {
        add(slice_size);
        return slice_size;
    }

    // Bytes per second over the completed seconds of the ring (at most
    // N - 1 of them); the running second never counts, so the first second
    // reads 0.
    std::int64_t average() { return average_over(N); }

    // The same over at most the last five completed seconds.
    std::int64_t average_recent() { return average_over(std::min(N, 6)); }

    std::int64_t get_total() const { return total; }

    std::array<std::int32_t, N> slots;
    std::int32_t last_second = 0;
    std::int64_t total = 0;

private:
    std::int64_t average_over(int ring) {
        shift();
        std::int64_t m = std::min<std::int64_t>(std::int64_t{last_second} + 1, ring);
        m = std::max<std::int64_t>(m, 2);
        std::int64_t sum = 0;
        for (std::int64_t k = 1; k < m; ++k) sum += slots[k];
        return sum / (m - 1);
    }
};

}  // namespace Core_Common
