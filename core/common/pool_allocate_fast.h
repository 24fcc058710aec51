#pragma once
// Fixed-size object pools over the page allocator, and the mix-in that gives
// a class its own pool through class-specific operator new and delete.
#include "core/common/pool_block.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <typeinfo>
#include <vector>

namespace Core_Common {

// A snapshot of a pool's figures, read under its lock.
struct fast_pool_status_t {
    std::uint32_t live_count = 0;
    std::uint32_t block_count = 0;
    std::uint32_t items_per_block = 0;
    std::uint32_t object_size = 0;
};

// Objects of one size carved out of page blocks. Free objects are chained
// through their first pointer-sized bytes, so an object takes at least the
// size of a pointer. Every block is given back as soon as no object is live.
// Under AddressSanitizer free objects are poisoned and live blocks are
// LeakSanitizer root regions.
class fast_pool_t {
public:
    // Blocks hold at least min_items objects and at least min_block_bytes,
    // rounded up to whole pages.
    explicit fast_pool_t(std::uint32_t object_size, std::uint32_t min_items = 32,
                         std::uint32_t min_block_bytes = 4096);
    ~fast_pool_t();
    fast_pool_t(const fast_pool_t&) = delete;
    fast_pool_t& operator=(const fast_pool_t&) = delete;

    // The caller holds lock(). A size other than the pool's object size is a
    // fatal error with (size, object size).
    void* allocate(std::size_t size, const char* tag);
    void deallocate(void* object, std::size_t size);

    std::recursive_mutex& lock() { return lock_; }
    fast_pool_status_t get_status();

    std::uint32_t items_per_block() const { return items_per_block_; }
    std::uint32_t object_size() const { return object_size_; }
    std::uint32_t block_bytes() const { return block_bytes_; }

private:
    void add_block(const char* tag);
    void release_blocks();

    std::recursive_mutex lock_;
    std::vector<pool_block*> blocks_;
    void* free_list_ = nullptr;
    std::uint32_t object_size_;
    std::uint32_t stride_;
    std::uint32_t block_bytes_;
    std::uint32_t items_per_block_;
    std::uint32_t live_count_ = 0;
};

// The readable name of a type ("Core_Common::xml_node_t"), for pool tags.
std::string readable_type_name(const std::type_info& type);

// Derive from pool_allocate_fast<T> to allocate T's objects from T's own pool.
template <class T, std::uint32_t MinItems = 32, std::uint32_t MinBlockBytes = 4096>
class pool_allocate_fast {
public:
    static void* operator new(std::size_t size) {
        fast_pool_t& p = pool();
        std::lock_guard<std::recursive_mutex> guard(p.lock());
        return p.allocate(size, type_tag());
    }

    static void operator delete(void* object, std::size_t size) {
        if (object == nullptr) return;
        fast_pool_t& p = pool();
        std::lock_guard<std::recursive_mutex> guard(p.lock());
        p.deallocate(object, size);
    }

    // Created on first use and kept for the life of the process, so objects
    // freed during static destruction still find their pool.
    static fast_pool_t& pool() {
        static_assert(alignof(T) <= pool_block::required_page_size, "pooled objects are page-aligned at most");
        static fast_pool_t* p = new fast_pool_t(static_cast<std::uint32_t>(sizeof(T)), MinItems, MinBlockBytes);
        return *p;
    }

    static const char* type_tag() {
        static const std::string* name = new std::string(readable_type_name(typeid(T)));
        return name->c_str();
    }

protected:
    pool_allocate_fast() = default;
    ~pool_allocate_fast() = default;
};

}  // namespace Core_Common
