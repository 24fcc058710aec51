#pragma once
// Read-only bytes held by shared ownership: a range inside a buffer that
// someone else filled (a piece cache block, a received block), kept alive
// while any holder keeps it. Handing data to another thread this way copies
// nothing; whoever wants to change the owner's bytes afterwards must make
// its own copy first (the owner's users count tells whether it is shared).
#include <cstddef>
#include <memory>

namespace Core_Common {

class shared_bytes {
public:
    shared_bytes() = default;
    // A view of [data, data + size) that keeps owner alive.
    shared_bytes(std::shared_ptr<const void> owner, const char* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    // A fresh copy of the bytes, in memory of its own.
    static shared_bytes copy_of(const void* data, std::size_t size);
    // size zero bytes, in memory of their own.
    static shared_bytes zeros(std::size_t size);

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Lets go of the owner; the view is empty afterwards.
    void release();

private:
    std::shared_ptr<const void> owner_;
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace Core_Common
