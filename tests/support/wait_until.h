#pragma once
// Polls a condition that another thread makes true, with a generous limit so
// that a slow (sanitised, loaded) machine does not fail the test.
#include <chrono>
#include <thread>

namespace qv_test {

template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qv_test
