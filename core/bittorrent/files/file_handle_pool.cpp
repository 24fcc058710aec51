#include "core/bittorrent/files/file_handle_pool.h"

#include "core/common/system_errors.h"

#include <algorithm>
#include <cerrno>
#include <vector>

namespace Core_BitTorrent {

FileHandlePool& FileHandlePool::instance() {
    static FileHandlePool pool;
    return pool;
}

void FileHandlePool::open(PooledFileHandler& entry, Core_Common::file_t& file, const Core_Common::path_t& root,
                          const Core_Common::path_t& relative, bool read_only, bool unbuffered, bool create) {
    // Room first, so the pool's own descriptors never push the process to
    // its limit.
    lend_back_down_to(capacity() > 0 ? capacity() - 1 : 0, &entry);
    int error = file.open_beneath_or_error(root, relative, read_only, unbuffered, create);
    if (error == EMFILE || error == ENFILE) {
        // Other parts of the process (connections) took the descriptors:
        // give back every one the pool can and try once more.
        lend_back_down_to(0, &entry);
        error = file.open_beneath_or_error(root, relative, read_only, unbuffered, create);
    }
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

void FileHandlePool::lend_back_down_to(std::size_t limit, const PooledFileHandler* keep) {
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

std::size_t FileHandlePool::lent_back_count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lent_back_;
}

}  // namespace Core_BitTorrent
