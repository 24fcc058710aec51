#include "core/network/wire_run_store.h"

#include "platform/virtual_memory.h"

#include <bit>

namespace Core_Wire {

WireRunStore& WireRunStore::instance() {
    // Never destroyed: queues of objects that outlive the statics give their
    // runs back at exit too.
    static WireRunStore* const store = new WireRunStore();
    return *store;
}

wire_run_t WireRunStore::take(std::size_t least) {
    wire_run_t run;
    if (least == 0) return run;
    if (least < large_run_size) {
        run.bytes = new char[least];
        run.capacity = least;
        return run;
    }
    run.capacity = std::bit_ceil(least);
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto spare = spare_.find(run.capacity);
        if (spare != spare_.end()) {
            run.bytes = spare->second;
            run.mapped = true;
            spare_bytes_ -= run.capacity;
            spare_.erase(spare);
            return run;
        }
    }
    void* address = nullptr;
    if (platform::vm_allocate(run.capacity, &address) == 0) {
        run.bytes = static_cast<char*>(address);
        run.mapped = true;
    } else {
        run.bytes = new char[run.capacity];
    }
    return run;
}

void WireRunStore::give(wire_run_t run) {
    if (!run.bytes) return;
    if (run.mapped) {
        std::lock_guard<std::mutex> guard(lock_);
        if (spare_bytes_ + run.capacity <= spare_limit) {
            spare_.emplace(run.capacity, run.bytes);
            spare_bytes_ += run.capacity;
            return;
        }
    }
    release(run);
}

std::uint64_t WireRunStore::spare_bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return spare_bytes_;
}

void WireRunStore::trim() {
    std::multimap<std::size_t, char*> spare;
    {
        std::lock_guard<std::mutex> guard(lock_);
        spare.swap(spare_);
        spare_bytes_ = 0;
    }
    for (const auto& [capacity, bytes] : spare) release(wire_run_t{bytes, capacity, true});
}

void WireRunStore::release(wire_run_t run) {
    if (run.mapped) {
        platform::vm_release(run.bytes, run.capacity);
    } else {
        delete[] run.bytes;
    }
}

}  // namespace Core_Wire
