#pragma once
// SHA-1 of many buffers at once on several threads: the data check hashes a
// batch of pieces this way, then handles the results in piece order. The
// calling thread works too; the helpers carry the given thread name.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Core_Common {

struct sha1_job_t {
    const char* data = nullptr;
    std::size_t size = 0;
    std::uint8_t digest[20] = {};
};

// Threads worth using for hashing on this machine (at least 1, at most 8).
unsigned digest_thread_count();

// Fills every job's digest using up to `threads` threads in all.
void sha1_digests_parallel(std::vector<sha1_job_t>& jobs, unsigned threads, const char* thread_name);

}  // namespace Core_Common
