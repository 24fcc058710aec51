#pragma once
// The core's one growable byte buffer. Its storage comes from the page
// allocator, so its capacity is always whole pages (multiples of 4096).
#include "core/common/pool_block.h"
#include "core/common/vector_data.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Core_Common {

// Standard allocator over pool_block's pages.
template <class T>
struct page_allocator {
    using value_type = T;

    page_allocator() noexcept = default;
    template <class U>
    page_allocator(const page_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(pool_block::allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { pool_block::deallocate(n * sizeof(T), p); }

    template <class U>
    friend bool operator==(const page_allocator&, const page_allocator<U>&) noexcept {
        return true;
    }
};

// A vector of bytes; new bytes are zero and copying copies the bytes.
struct vector_buffer : std::vector<char, page_allocator<char>> {
    using std::vector<char, page_allocator<char>>::vector;
};

using buffer_t = vector_buffer;

// n = 0 releases the storage. Otherwise a capacity below n becomes exactly n
// rounded up to 4096 (never reduced), and the size becomes n.
void buffer_resize(vector_buffer& buffer, std::size_t n);
// Empties the buffer and gives its pages back (capacity 0).
void buffer_release(vector_buffer& buffer);
// Appends n bytes. Appending grows the capacity at least twofold, so a
// buffer filled by many appends is copied only a logarithmic number of times.
void buffer_append(vector_buffer& buffer, const void* p, std::size_t n);
// Appends the string's bytes; nothing for an empty string.
void buffer_append_string(const std::string& text, vector_buffer& buffer);
// The buffer holds exactly the string's bytes afterwards.
void buffer_assign_string(vector_buffer& buffer, const std::string& text);

}  // namespace Core_Common
