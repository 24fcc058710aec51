#include "core/bittorrent/files/file_handle_pool.h"

#include "core/common/owner_thread_waits.h"
#include "core/common/system_errors.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace Core_BitTorrent {

namespace {

bool short_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

FileHandlePool& FileHandlePool::instance() {
    static FileHandlePool pool;
    return pool;
}

int FileHandlePool::run_with_descriptors(const std::function<int()>& step, const PooledFileHandler* keep) {
    int error = step();
    unsigned waits = 0;
    while (short_of_descriptors(error)) {
        // Other parts of the process (connections) took the descriptors:
        // the pool gives back every one it can; with none to give, they
        // may come free in a moment. (Each pass without a wait gave at
        // least one back, so the passes end.)
        if (lend_back_down_to(0, keep) == 0) {
            if (waits == shortage_waits) break;
            Core_Common::note_blocking_call("FileHandlePool: descriptors short");
            std::function<void(unsigned)> wait;
            {
                std::lock_guard<std::mutex> guard(lock_);
                wait = shortage_wait_;
            }
            if (wait) {
                wait(waits);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10) * (1u << waits));
            }
            ++waits;
        }
        error = step();
    }
    return error;
}

void FileHandlePool::open(PooledFileHandler& entry, Core_Common::file_t& file, const Core_Common::path_t& root,
                          const Core_Common::path_t& relative, bool read_only, bool unbuffered, bool create) {
    // Room first, so the pool's own descriptors never push the process to
    // its limit.
    lend_back_down_to(capacity() > 0 ? capacity() - 1 : 0, &entry);
    const int error = run_with_descriptors(
        [&] { return file.open_beneath_or_error(root, relative, read_only, unbuffered, create); }, &entry);
    if (error != 0) Core_Common::throw_system_error(error);
    std::lock_guard<std::mutex> guard(lock_);
    if (where_.count(&entry) == 0) {
        recent_.push_front(&entry);
        where_[&entry] = recent_.begin();
    }
}

void FileHandlePool::used(PooledFileHandler& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = where_.find(&entry);
    if (found == where_.end() || found->second == recent_.begin()) return;
    recent_.splice(recent_.begin(), recent_, found->second);
}

void FileHandlePool::closed(PooledFileHandler& entry) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto found = where_.find(&entry);
    if (found == where_.end()) return;
    recent_.erase(found->second);
    where_.erase(found);
}

std::size_t FileHandlePool::lend_back_down_to(std::size_t limit, const PooledFileHandler* keep) {
    std::vector<PooledFileHandler*> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = recent_.end();
        while (recent_.size() - taken.size() > limit && it != recent_.begin()) {
            --it;
            PooledFileHandler* victim = *it;
            // Busy on another thread (or the caller's own): pass it over.
            if (victim == keep || !victim->try_lock_handle()) continue;
            taken.push_back(victim);
        }
        for (PooledFileHandler* victim : taken) {
            recent_.erase(where_[victim]);
            where_.erase(victim);
        }
        lent_back_ += taken.size();
    }
    // Each victim's lock is held from the choice to here, so nothing used
    // its descriptor in between.
    for (PooledFileHandler* victim : taken) {
        victim->lend_back_handle();
        victim->unlock_handle();
    }
    return taken.size();
}

std::size_t FileHandlePool::capacity() const {
    std::lock_guard<std::mutex> guard(lock_);
    return capacity_;
}

void FileHandlePool::set_capacity(std::size_t capacity) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        capacity_ = std::max<std::size_t>(capacity, 1);
    }
    lend_back_down_to(this->capacity(), nullptr);
}

std::size_t FileHandlePool::open_count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return recent_.size();
}

void FileHandlePool::set_shortage_wait(std::function<void(unsigned round)> wait) {
    std::lock_guard<std::mutex> guard(lock_);
    shortage_wait_ = std::move(wait);
}

std::size_t FileHandlePool::lent_back_count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lent_back_;
}

}  // namespace Core_BitTorrent
