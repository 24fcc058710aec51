/*
 * Keeps freed blocks in a vector ordered by the time they were kept, and unmaps those that stay
 * unused for the quiet time. Each list enters a process-wide registry when built, and the registry
 * holds the single due time shared by the lists. Keeping a block may ask for a timer run, which
 * walks the lists and records the next due time. The registry's lock comes before a list's lock,
 * and blocks are unmapped after the list's lock is dropped, so a slow unmap does not hold up keep
 * and take.
 */
#include "core/common/kept_block_list.h"

#include "core/common/time_helpers.h"
#include "platform/virtual_memory.h"

#include <algorithm>
#include <iterator>

namespace Core_Common {
namespace {

struct registry_t {
    std::mutex lock;  // taken before any list's own lock, never after
    std::vector<KeptBlockList*> lists;
    void (*request)(std::uint64_t milliseconds) = nullptr;
    // When the release asked for runs at the latest (0: none asked for).
    std::uint64_t release_due_ms = 0;
};

// Built on first use and never destroyed: the page allocator's list lives in
// state that outlives the statics.
registry_t& registry() {
    static registry_t* const r = new registry_t;
    return *r;
}

// Under the registry's lock.
void ask_release(registry_t& r, std::uint64_t now, std::uint64_t quiet_ms) {
    const std::uint64_t due = r.release_due_ms;
    // A pending run is good enough if it comes no later than this block needs and is not overdue
    // by a whole quiet time. With now 5000 and quiet time 1000, a due time of 5400 stands, while
    // 7000 is too late and 3900 counts as dropped, so both ask anew. The request runs under the
    // registry's lock and must not call back into the registry.
    if (due != 0 && due <= now + quiet_ms && now < due + quiet_ms) return;
    r.release_due_ms = now + quiet_ms;
    if (r.request) r.request(quiet_ms);
}

}  // namespace

KeptBlockList::KeptBlockList(std::uint64_t limit_bytes, std::uint64_t quiet_ms, kept_take_enum take_order)
    : limit_bytes_(limit_bytes), quiet_ms_(quiet_ms), take_order_(take_order) {
    registry_t& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.lists.push_back(this);
}

KeptBlockList::~KeptBlockList() {
    {
        // Leaving the registry comes first: a timer run holds this lock for its whole walk, so
        // afterwards none can reach the dying list.
        registry_t& r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        r.lists.erase(std::find(r.lists.begin(), r.lists.end(), this));
    }
    release_all();
}

bool KeptBlockList::keep(char* address, std::size_t size) {
    std::uint64_t now = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (bytes_ + size > limit_bytes_) return false;
        // Read under the lock, so that blocks enter in time order, which take_quiet relies on.
        now = tick_count_ms();
        blocks_.push_back(kept_block_t{address, size, now});
        bytes_ += size;
    }
    // The list's own lock is already released here; taking the registry's lock while holding it
    // could deadlock with a timer run, which locks them the other way round.
    registry_t& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    ask_release(r, now, quiet_ms_);
    return true;
}

char* KeptBlockList::take(std::size_t size) {
    std::vector<kept_block_t> quiet;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto of_size = [&](const kept_block_t& b) { return b.size == size; };
        auto kept = blocks_.end();
        if (take_order_ == kept_take_enum::first_kept) {
            kept = std::find_if(blocks_.begin(), blocks_.end(), of_size);
        } else if (const auto last = std::find_if(blocks_.rbegin(), blocks_.rend(), of_size); last != blocks_.rend()) {
            // The base of a reverse iterator lies one past its element, so it is advanced first:
            // with three blocks and a match at index 2, this gives index 2, not the end.
            kept = std::next(last).base();
        }
        if (kept != blocks_.end()) {
            char* address = kept->address;
            bytes_ -= size;
            blocks_.erase(kept);
            return address;
        }
        if (!blocks_.empty()) take_quiet(tick_count_ms(), quiet);
    }
    unmap(quiet);
    return nullptr;
}

std::uint64_t KeptBlockList::bytes() const {
    std::lock_guard<std::mutex> guard(lock_);
    return bytes_;
}

std::uint64_t KeptBlockList::release_quiet() {
    std::vector<kept_block_t> quiet;
    std::uint64_t next = 0;
    {
        std::lock_guard<std::mutex> guard(lock_);
        next = take_quiet(tick_count_ms(), quiet);
    }
    unmap(quiet);
    return next;
}

void KeptBlockList::release_all() {
    std::vector<kept_block_t> all;
    {
        std::lock_guard<std::mutex> guard(lock_);
        all.swap(blocks_);
        bytes_ = 0;
    }
    unmap(all);
}

std::uint64_t KeptBlockList::release_quiet_everywhere() {
    registry_t& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    std::uint64_t next = 0;
    for (KeptBlockList* list : r.lists) {
        const std::uint64_t wait = list->release_quiet();
        // A wait of 0 means an empty list and must not win the minimum: waits of 0, 700 and 300
        // give 300.
        if (wait != 0 && (next == 0 || wait < next)) next = wait;
    }
    // A block kept meanwhile asks under this lock, so it finds either this
    // due time (and is looked at when it comes) or none (and asks anew).
    r.release_due_ms = next == 0 ? 0 : tick_count_ms() + next;
    return next;
}

void KeptBlockList::set_release_request(void (*request)(std::uint64_t milliseconds)) {
    registry_t& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The request is called under this same lock, so once this returns the earlier one is neither
    // running nor called again.
    r.request = request;
}

std::uint64_t KeptBlockList::take_quiet(std::uint64_t now, std::vector<kept_block_t>& out) {
    // Kept in time order, so the quiet ones come first.
    std::size_t quiet = 0;
    while (quiet < blocks_.size() && now - blocks_[quiet].since_ms >= quiet_ms_) {
        bytes_ -= blocks_[quiet].size;
        out.push_back(blocks_[quiet]);
        ++quiet;
    }
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(quiet));
    // The front block is not quiet yet, so the wait is at least 1 and 0 can stand for an empty
    // list. With quiet time 1000 and now 5000, blocks kept at 3800 and 4000 leave, and one kept at
    // 4300 gives 300.
    return blocks_.empty() ? 0 : quiet_ms_ - (now - blocks_.front().since_ms);
}

void KeptBlockList::unmap(const std::vector<kept_block_t>& blocks) {
    for (const kept_block_t& b : blocks) platform::vm_release(b.address, b.size);
}

}  // namespace Core_Common
