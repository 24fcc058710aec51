#include "core/common/pool_allocate_fast.h"

#include "core/common/fatal_error.h"

#include <cxxabi.h>
#include <sanitizer/asan_interface.h>
#if defined(__SANITIZE_ADDRESS__)
#define QV_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_POOL_ASAN 1
#endif
#endif
#if defined(QV_POOL_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace Core_Common {
namespace {

void* next_of(void* object) {
    void* next = nullptr;
    std::memcpy(&next, object, sizeof next);  // objects need not be pointer-aligned
    return next;
}

void set_next(void* object, void* next) { std::memcpy(object, &next, sizeof next); }

// Under AddressSanitizer a free object is poisoned, so that touching a
// pooled object after its delete is reported like any heap use-after-free.
// The pages come straight from virtual memory, which LeakSanitizer does not
// scan: each block is a root region while it lives, or every heap allocation
// reachable only through a live pooled object would count as leaked.
void block_opened(const pool_block& block) {
    ASAN_POISON_MEMORY_REGION(block.data, block.size);
#if defined(QV_POOL_ASAN)
    __lsan_register_root_region(block.data, block.size);
#endif
}

// Shadow left poisoned over given-back pages would hit whatever the system
// maps there next.
void block_closing(const pool_block& block) {
#if defined(QV_POOL_ASAN)
    __lsan_unregister_root_region(block.data, block.size);
#endif
    ASAN_UNPOISON_MEMORY_REGION(block.data, block.size);
}

}  // namespace

fast_pool_t::fast_pool_t(std::uint32_t object_size, std::uint32_t min_items, std::uint32_t min_block_bytes)
    : object_size_(object_size) {
    stride_ = std::max<std::uint32_t>(object_size, sizeof(void*));
    const std::uint64_t wanted = std::max<std::uint64_t>(std::uint64_t{min_items} * stride_, min_block_bytes);
    const std::uint64_t rounded = pool_block::round_to_pages(static_cast<std::size_t>(wanted));
    block_bytes_ = static_cast<std::uint32_t>(std::max<std::uint64_t>(rounded, pool_block::required_page_size));
    items_per_block_ = block_bytes_ / stride_;
}

fast_pool_t::~fast_pool_t() { release_blocks(); }

void fast_pool_t::release_blocks() {
    for (pool_block* b : blocks_) {
        block_closing(*b);
        delete b;
    }
    blocks_.clear();
    free_list_ = nullptr;
}

void fast_pool_t::add_block(const char* tag) {
    auto* block = new pool_block(tag, std::size_t{items_per_block_} * stride_);
    blocks_.push_back(block);
    // Chain the new objects in address order in front of the list.
    void* next = free_list_;
    for (std::uint32_t i = items_per_block_; i-- > 0;) {
        void* object = block->data + std::size_t{i} * stride_;
        set_next(object, next);
        next = object;
    }
    free_list_ = next;
    block_opened(*block);
}

void* fast_pool_t::allocate(std::size_t size, const char* tag) {
    if (size != object_size_) crash(static_cast<std::int64_t>(size), object_size_);
    if (free_list_ == nullptr) add_block(tag);
    void* object = free_list_;
    ASAN_UNPOISON_MEMORY_REGION(object, stride_);
    free_list_ = next_of(object);
    // An object smaller than the chain pointer keeps the rest poisoned.
    if (stride_ > object_size_) ASAN_POISON_MEMORY_REGION(static_cast<char*>(object) + object_size_, stride_ - object_size_);
    ++live_count_;
    return object;
}

void fast_pool_t::deallocate(void* object, std::size_t size) {
    if (size != object_size_) crash(static_cast<std::int64_t>(size), object_size_);
    // A return with nothing live is a double release, or an object that was
    // never ours.
    if (live_count_ == 0) crash(static_cast<std::int64_t>(size), object_size_, 0);
    if (--live_count_ == 0) {
        release_blocks();
        return;
    }
    ASAN_UNPOISON_MEMORY_REGION(object, stride_);
    set_next(object, free_list_);
    free_list_ = object;
    ASAN_POISON_MEMORY_REGION(object, stride_);
}

fast_pool_status_t fast_pool_t::get_status() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    fast_pool_status_t st;
    st.live_count = live_count_;
    st.block_count = static_cast<std::uint32_t>(blocks_.size());
    st.items_per_block = items_per_block_;
    st.object_size = object_size_;
    return st;
}

std::string readable_type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
    std::free(demangled);
    return name;
}

}  // namespace Core_Common
