#pragma once
// Holds a storage thread's worker until released (or destroyed): work
// handed to the thread meanwhile stays queued, so a test sees what the
// calling thread did without it. A gate that gives up (its longest hold
// passed, or the worker never came to it) fails the test.
#include "core/bittorrent/storage/storage_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace qv_test {

class StorageGate {
public:
    explicit StorageGate(Core_BitTorrent::StorageThread& thread) {
        std::shared_future<void> open = open_.get_future().share();
        thread.post([open, entered = entered_] {
            entered->set_value();
            open.wait();
        });
        wait_until_held();
    }
    // Held for `longest` at most: a wait on the worker made while it is held
    // ends (and is counted) instead of holding the test for good.
    StorageGate(Core_BitTorrent::StorageThread& thread, std::chrono::milliseconds longest) {
        std::shared_future<void> open = open_.get_future().share();
        thread.post([open, longest, entered = entered_] {
            entered->set_value();
            if (open.wait_for(longest) != std::future_status::ready) {
                ADD_FAILURE() << "the storage thread was held for the longest allowed: a wait for it was met";
            }
        });
        wait_until_held();
    }
    ~StorageGate() { release(); }
    StorageGate(const StorageGate&) = delete;
    StorageGate& operator=(const StorageGate&) = delete;
    void release() {
        if (!released_) open_.set_value();
        released_ = true;
    }

private:
    // Work queued before the gate (the start's own work on the files) is
    // done once the worker is held: what the test hands over afterwards
    // waits behind it.
    void wait_until_held() {
        if (entered_->get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the storage thread's worker never came to the gate";
        }
    }

    std::shared_ptr<std::promise<void>> entered_ = std::make_shared<std::promise<void>>();
    std::promise<void> open_;
    bool released_ = false;
};

}  // namespace qv_test
