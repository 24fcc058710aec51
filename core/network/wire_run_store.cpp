/*
 * Hands out byte blocks for queue runs and takes them back, serving large ones from the spare list
 * first, then from a fresh mapping, then from the heap.
 */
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
    // A request for 1500000 bytes becomes 2097152. Rounding lets runs of slightly different sizes
    // reuse each other's spare blocks.
    run.capacity = std::bit_ceil(least);
    if (char* spare = spare_.take(run.capacity)) {
        run.bytes = spare;
        run.mapped = true;
        return run;
    }
    ++mapped_count_;
    void* address = nullptr;
    const bool huge = run.capacity % platform::vm_huge_page_size == 0;
    if ((huge ? platform::vm_allocate_huge(run.capacity, &address) : platform::vm_allocate(run.capacity, &address)) ==
        0) {
        run.bytes = static_cast<char*>(address);
        run.mapped = true;
    } else {
        // mapped stays false here, so give never offers this block to the spare list and release
        // uses delete[] for it.
        run.bytes = new char[run.capacity];
    }
    return run;
}

void WireRunStore::give(wire_run_t run) {
    if (!run.bytes) return;
    // When keep refuses the block it is still owned here and has to be released.
    if (run.mapped && spare_.keep(run.bytes, run.capacity)) return;
    release(run);
}

std::uint64_t WireRunStore::spare_bytes() const { return spare_.bytes(); }

std::uint64_t WireRunStore::mapped_count() const { return mapped_count_.load(); }

std::uint64_t WireRunStore::release_quiet() { return spare_.release_quiet(); }

void WireRunStore::trim() { spare_.release_all(); }

void WireRunStore::release(wire_run_t run) {
    if (run.mapped) {
        platform::vm_release(run.bytes, run.capacity);
    } else {
        delete[] run.bytes;
    }
}

}  // namespace Core_Wire
