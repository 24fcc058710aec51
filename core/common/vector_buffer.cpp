#include "core/common/vector_buffer.h"

#include <algorithm>
#include <cstring>

namespace Core_Common {
namespace {

constexpr std::size_t page = 4096;

std::size_t round_up(std::size_t n) { return (n + page - 1) / page * page; }

}  // namespace

void buffer_resize(vector_buffer& buffer, std::size_t n) {
    if (n == 0) {
        buffer_release(buffer);
        return;
    }
    // reserve() gives exactly the capacity asked for; resize() alone would
    // follow the library's own growth policy.
    if (buffer.capacity() < n) buffer.reserve(round_up(n));
    buffer.resize(n);
}

void buffer_release(vector_buffer& buffer) { vector_buffer().swap(buffer); }

void buffer_append(vector_buffer& buffer, const void* p, std::size_t n) {
    if (n == 0) return;
    const std::size_t old_size = buffer.size();
    const std::size_t needed = old_size + n;
    // A source inside the buffer itself would be freed by the growth below:
    // remember it as an offset and read it from the new storage.
    const auto* source = static_cast<const unsigned char*>(p);
    const auto* begin = reinterpret_cast<const unsigned char*>(buffer.data());
    const bool inside = begin && source >= begin && source < begin + old_size;
    const std::size_t source_offset = inside ? static_cast<std::size_t>(source - begin) : 0;
    if (buffer.capacity() < needed) {
        std::size_t doubled = buffer.capacity() * 2;
        if (doubled > pool_block::max_request) doubled = 0;  // the allocator's ceiling
        buffer.reserve(std::max(round_up(needed), doubled));
    }
    buffer.resize(needed);
    if (inside) source = reinterpret_cast<const unsigned char*>(buffer.data()) + source_offset;
    std::memmove(buffer.data() + old_size, source, n);
}

void buffer_append_string(const std::string& text, vector_buffer& buffer) {
    buffer_append(buffer, text.data(), text.size());
}

void buffer_assign_string(vector_buffer& buffer, const std::string& text) {
    buffer_release(buffer);
    buffer_append_string(text, buffer);
}

}  // namespace Core_Common
