#include "core/network/wire_run_store.h"

#include "core/common/pool_block.h"
#include "core/common/time_helpers.h"
#include "core/network/socket_thread.h"
#include "platform/virtual_memory.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace Core_Wire {

WireRunStore& WireRunStore::instance() {
    // Never destroyed: queues of objects that outlive the statics give their
    // runs back at exit too.
    static WireRunStore* const store = new WireRunStore();
    return *store;
}

WireRunStore::WireRunStore() {
    Core_Common::pool_block::set_kept_hook([] { WireRunStore::instance().schedule_quiet_release(); });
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
    std::vector<spare_t> quiet;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The block given back last: its pages are the likeliest still in
        // the processor's caches, and the older ones are left to go quiet.
        const auto spare = std::find_if(spare_.rbegin(), spare_.rend(),
                                        [&](const spare_t& s) { return s.capacity == run.capacity; });
        if (spare != spare_.rend()) {
            run.bytes = spare->bytes;
            run.mapped = true;
            spare_bytes_ -= run.capacity;
            spare_.erase(std::next(spare).base());
            return run;
        }
        ++mapped_count_;
        if (!spare_.empty()) take_quiet(Core_Common::tick_count_ms(), quiet);
    }
    for (const spare_t& s : quiet) release(wire_run_t{s.bytes, s.capacity, true});
    void* address = nullptr;
    const bool huge = run.capacity % platform::vm_huge_page_size == 0;
    if ((huge ? platform::vm_allocate_huge(run.capacity, &address) : platform::vm_allocate(run.capacity, &address)) ==
        0) {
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
            const std::uint64_t now = Core_Common::tick_count_ms();
            spare_.push_back(spare_t{run.bytes, run.capacity, now});
            spare_bytes_ += run.capacity;
            schedule_release(now);
            return;
        }
    }
    release(run);
}

std::uint64_t WireRunStore::spare_bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return spare_bytes_;
}

std::uint64_t WireRunStore::mapped_count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return mapped_count_;
}

std::uint64_t WireRunStore::take_quiet(std::uint64_t now, std::vector<spare_t>& out) {
    // Given back in time order, so the quiet ones come first.
    std::size_t quiet = 0;
    while (quiet < spare_.size() && now - spare_[quiet].since_ms >= spare_quiet_ms) {
        spare_bytes_ -= spare_[quiet].capacity;
        out.push_back(spare_[quiet]);
        ++quiet;
    }
    spare_.erase(spare_.begin(), spare_.begin() + static_cast<std::ptrdiff_t>(quiet));
    return spare_.empty() ? 0 : spare_quiet_ms - (now - spare_.front().since_ms);
}

std::uint64_t WireRunStore::release_quiet() {
    std::vector<spare_t> quiet;
    std::uint64_t next = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        next = take_quiet(Core_Common::tick_count_ms(), quiet);
    }
    for (const spare_t& s : quiet) release(wire_run_t{s.bytes, s.capacity, true});
    return next;
}

void WireRunStore::schedule_release(std::uint64_t now) {
    if (release_due_ms_ != 0 && now < release_due_ms_ + spare_quiet_ms) return;
    release_due_ms_ = now + spare_quiet_ms;
    Core_Socket::socket_post_job([this] {
        Core_Socket::arm_socket_timer(release_timer_, static_cast<std::uint32_t>(spare_quiet_ms),
                                      "wire run store release", [this] { on_release_timer(); });
    });
}

void WireRunStore::schedule_quiet_release() {
    std::lock_guard<std::mutex> guard(lock_);
    schedule_release(Core_Common::tick_count_ms());
}

void WireRunStore::on_release_timer() {
    const std::uint64_t runs_next = release_quiet();
    const std::uint64_t blocks_next = Core_Common::pool_block::release_quiet();
    std::lock_guard<std::mutex> guard(lock_);
    // Blocks given back since then wait their own quiet time. A block the
    // page allocator kept since then found the release still asked for, so
    // it is looked at here.
    const bool blocks_kept = Core_Common::pool_block::get_stats().kept_large_bytes > 0;
    if (spare_.empty() && !blocks_kept) {
        release_due_ms_ = 0;
        return;
    }
    std::uint64_t wait = spare_quiet_ms;
    if (runs_next != 0) wait = std::min(wait, runs_next);
    if (blocks_next != 0) wait = std::min(wait, blocks_next);
    wait = std::max<std::uint64_t>(wait, 1);
    release_due_ms_ = Core_Common::tick_count_ms() + wait;
    Core_Socket::arm_socket_timer(release_timer_, static_cast<std::uint32_t>(wait), "wire run store release",
                                  [this] { on_release_timer(); });
}

void WireRunStore::trim() {
    std::vector<spare_t> spare;
    {
        std::lock_guard<std::mutex> guard(lock_);
        spare.swap(spare_);
        spare_bytes_ = 0;
    }
    for (const spare_t& s : spare) release(wire_run_t{s.bytes, s.capacity, true});
}

void WireRunStore::release(wire_run_t run) {
    if (run.mapped) {
        platform::vm_release(run.bytes, run.capacity);
    } else {
        delete[] run.bytes;
    }
}

}  // namespace Core_Wire
