/*
 * Spreads SHA-1 jobs over the calling thread and its helpers through one shared counter. Each
 * index is handed to one thread, so the digests need no lock, but the job vector must not change
 * until the call returns.
 */
#include "core/common/parallel_digest.h"

#include "core/common/crash_guard.h"
#include "core/common/digest.h"
#include "core/common/thread_helper.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace Core_Common {

unsigned digest_thread_count() {
    const unsigned cores = std::thread::hardware_concurrency();
    return std::clamp(cores == 0 ? 1u : cores, 1u, 8u);
}

void sha1_digests_parallel(std::vector<sha1_job_t>& jobs, unsigned threads, const char* thread_name) {
    if (jobs.empty()) return;
    std::atomic<std::size_t> next{0};
    const auto work = [&jobs, &next] {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            sha1_digest(jobs[i].data, jobs[i].size, jobs[i].digest, false);
        }
    };
    // The caller counts as one thread: 8 threads for 3 jobs start 2 helpers, and 0 threads start
    // none.
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), jobs.size())) - 1;
    std::vector<std::thread> pool;
    pool.reserve(helpers);
    for (unsigned t = 0; t < helpers; ++t) {
        pool.emplace_back([&work, thread_name] {
            thread_helper::set_current_thread_name(thread_name);
            run_guarded(work);
        });
    }
    work();
    // The helpers use this function's locals by reference, so they must end before it returns.
    for (std::thread& t : pool) t.join();
}

}  // namespace Core_Common
