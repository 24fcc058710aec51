#pragma once
// Polls a condition that another thread makes true, with a generous limit so
// that a slow (sanitised, loaded) machine does not fail the test.
#include <chrono>
#include <thread>

namespace qv_test {

// Under the thread sanitizer the code under test runs several times slower
// (a transfer of megabytes between threads far slower): a limit that only
// stops a hang is stretched by this much there.
#if defined(__SANITIZE_THREAD__)
inline constexpr int hang_limit_scale = 8;
#else
inline constexpr int hang_limit_scale = 1;
#endif

template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit * hang_limit_scale;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qv_test
