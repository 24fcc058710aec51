#pragma once
// A file digest that hashes ten 1 MiB regions of a large file (the whole file
// below 10 MiB). The file is fed in order through `update`, in chunks of any
// size; `digest.final` gives the result once `position` equals `file_size`.
#include "core/common/digest.h"

#include <cstddef>
#include <cstdint>

namespace Core_Common {

struct sampled_file_digest {
    static constexpr std::uint64_t region_size = 1048576;
    static constexpr std::uint64_t whole_below = 10 * region_size;

    std::uint64_t file_size;
    std::uint64_t position = 0;  // bytes of the file fed so far
    std::uint64_t step = 0;      // distance between region starts; 0: hash everything
    sha1_stream digest;

    explicit sampled_file_digest(std::uint64_t size);

    // A chunk that would run past the end of the file is ignored whole.
    void update(const char* data, std::size_t len);
};

}  // namespace Core_Common
