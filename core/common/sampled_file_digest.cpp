/*
 * Cuts each incoming chunk at the region borders, hashes the pieces inside a region and merely
 * moves position over the rest, so the digest does not depend on how the file was divided into
 * chunks.
 */
#include "core/common/sampled_file_digest.h"

#include <algorithm>

namespace Core_Common {

sampled_file_digest::sampled_file_digest(std::uint64_t size) : file_size(size) {
    // At exactly 10 MiB the step is 1 MiB, so the regions touch and nothing is skipped.
    if (file_size >= whole_below) step = (file_size - region_size) / 9;
}

void sampled_file_digest::update(const char* data, std::size_t len) {
    if (!data || len == 0 || position >= file_size || position + len > file_size) return;
    if (step == 0) {
        digest.update(data, len);
        position += len;
        return;
    }
    const std::uint64_t chunk_end = position + len;
    auto feed_until = [&](std::uint64_t end, bool hash) {
        end = std::min(end, chunk_end);
        // A border already behind position does nothing, so the loop may resume anywhere within a
        // step.
        if (end <= position) return;
        if (hash) digest.update(data + (len - (chunk_end - position)), end - position);
        position = end;
    };
    while (position < chunk_end) {
        const std::uint64_t k = position / step;
        if (k >= 9) {
            // The division rounds step down, so 9 * step can lie up to 8 bytes before the last
            // region; those bytes are skipped.
            const std::uint64_t tail = file_size - region_size;
            feed_until(tail, false);
            feed_until(chunk_end, true);
            break;
        }
        feed_until(k * step + region_size, true);  // inside R_k: hash to its end
        feed_until((k + 1) * step, false);         // then skip to the next region
    }
}

}  // namespace Core_Common
