#pragma once
// Copies of small byte runs (received blocks on their way to the storage
// thread) packed one after the other into a shared slab of mapped pages,
// instead of a heap allocation each: the slab comes from the page allocator
// (a freed one, or pages already in place) and, once every copy in it has
// been let go, is filled again from its start. A copy hands its bytes on as
// shared_bytes that keep the slab alive; the slab is never written where a
// copy someone still holds lies. Owned by one object and used on one thread
// at a time (the piece cache's, under its lock); the copies may be let go on
// any thread.
#include "core/common/pool_block.h"
#include "core/common/shared_bytes.h"

#include <cstddef>
#include <memory>

namespace Core_Common {

class SharedCopySlab {
public:
    // A slab's size (a size the page allocator keeps for reuse and maps on
    // huge pages), and the largest copy packed into one; a larger copy gets
    // memory of its own.
    static constexpr std::size_t slab_bytes = 1048576;
    static constexpr std::size_t max_packed = 131072;
    // Copies start at multiples of this within a slab.
    static constexpr std::size_t copy_alignment = 64;

    explicit SharedCopySlab(const char* tag);

    // A copy of [data, data + size) that stays unchanged while it is held.
    shared_bytes copy(const void* data, std::size_t size);

    // Slabs taken from the page allocator so far (for tests).
    std::size_t slabs_taken() const { return slabs_taken_; }

private:
    const char* tag_;
    std::shared_ptr<pool_block> slab_;
    std::size_t used_ = 0;
    std::size_t slabs_taken_ = 0;
};

}  // namespace Core_Common
