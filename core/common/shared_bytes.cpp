/*
 * Builds views over newly allocated arrays; size 0 allocates nothing and gives an empty view with
 * a null pointer.
 */
#include "core/common/shared_bytes.h"

#include <cstring>

namespace Core_Common {

shared_bytes shared_bytes::copy_of(const void* data, std::size_t size) {
    if (size == 0) return {};
    std::shared_ptr<char[]> owner(new char[size]);
    std::memcpy(owner.get(), data, size);
    // Taken before the move: arguments are evaluated in no fixed order, so owner could already be
    // empty.
    const char* first = owner.get();
    return shared_bytes(std::move(owner), first, size);
}

shared_bytes shared_bytes::zeros(std::size_t size) {
    if (size == 0) return {};
    std::shared_ptr<char[]> owner(new char[size]());
    const char* first = owner.get();
    return shared_bytes(std::move(owner), first, size);
}

void shared_bytes::release() {
    owner_.reset();
    data_ = nullptr;
    size_ = 0;
}

}  // namespace Core_Common
