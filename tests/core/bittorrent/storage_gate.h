#pragma once
// Holds a storage thread's worker until released (or destroyed): work
// handed to the thread meanwhile stays queued, so a test sees what the
// calling thread did without it.
#include "core/bittorrent/storage/storage_thread.h"

#include <chrono>
#include <future>

namespace qv_test {

class StorageGate {
public:
    explicit StorageGate(Core_BitTorrent::StorageThread& thread) {
        std::shared_future<void> open = open_.get_future().share();
        thread.post([open] { open.wait(); });
    }
    // Held for `longest` at most: a wait on the worker made while it is held
    // ends (and is counted) instead of holding the test for good.
    StorageGate(Core_BitTorrent::StorageThread& thread, std::chrono::milliseconds longest) {
        std::shared_future<void> open = open_.get_future().share();
        thread.post([open, longest] { open.wait_for(longest); });
    }
    ~StorageGate() { release(); }
    StorageGate(const StorageGate&) = delete;
    StorageGate& operator=(const StorageGate&) = delete;
    void release() {
        if (!released_) open_.set_value();
        released_ = true;
    }

private:
    std::promise<void> open_;
    bool released_ = false;
};

}  // namespace qv_test
