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
    if (buffer.capacity() < needed) {
        std::size_t doubled = buffer.capacity() * 2;
        if (doubled > pool_block::max_request) doubled = 0;  // the allocator's ceiling
        buffer.reserve(std::max(round_up(needed), doubled));
    }
    buffer.resize(needed);
    std::memcpy(buffer.data() + old_size, p, n);
}

void buffer_append_string(const std::string& text, vector_buffer& buffer) {
    buffer_append(buffer, text.data(), text.size());
}

void buffer_assign_string(vector_buffer& buffer, const std::string& text) {
    buffer_release(buffer);
    buffer_append_string(text, buffer);
}

}  // namespace Core_Common
