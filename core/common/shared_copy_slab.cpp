#include "core/common/shared_copy_slab.h"

#include <atomic>
#include <cstring>

namespace Core_Common {

SharedCopySlab::SharedCopySlab(const char* tag) : tag_(tag) {}

shared_bytes SharedCopySlab::copy(const void* data, std::size_t size) {
    if (size == 0) return {};
    if (size > max_packed) return shared_bytes::copy_of(data, size);
    if (slab_ && slab_.use_count() == 1) {
        // Every copy made in it is gone: the slab is filled from its start
        // again, its pages still in place. The holders let go on other
        // threads after reading the bytes; what they read comes before what
        // is written here.
        std::atomic_thread_fence(std::memory_order_acquire);
        used_ = 0;
    }
    if (!slab_ || used_ + size > slab_->size) {
        // The copies are written whole before anyone reads them: the slab's
        // earlier bytes need no zeroing.
        slab_ = std::make_shared<pool_block>(tag_, slab_bytes, pool_fill_enum::any);
        used_ = 0;
        ++slabs_taken_;
    }
    char* at = slab_->data + used_;
    std::memcpy(at, data, size);
    used_ += (size + copy_alignment - 1) / copy_alignment * copy_alignment;
    return shared_bytes(slab_, at, size);
}

}  // namespace Core_Common
