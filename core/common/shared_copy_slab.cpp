#include "core/common/shared_copy_slab.h"

#include <cstring>
#include <memory>

namespace Core_Common {

SharedCopySlab::SharedCopySlab(const char* tag) : tag_(tag) {}

shared_bytes SharedCopySlab::copy(const void* data, std::size_t size) {
    if (size == 0) return {};
    if (size > max_packed) return shared_bytes::copy_of(data, size);
    if (slab_ && slab_.use_count() == 1) {
        // Every copy made in it is gone: the slab is filled from its start
        // again, its pages still in place. The holders let go on other
        // threads after reading the bytes; what they read comes before what
        // is written here. Their letting go is a release on the count; a
        // reference taken here is a read-modify-write of that count that
        // acquires (acquire-release, as the thread sanitizer sees it too,
        // where a fence after the plain read of the count goes unseen).
        const std::shared_ptr<pool_block> acquired = slab_;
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
