#pragma once
// A pointer to a byte vector's first byte that is never null, so any buffer
// can be handed to interfaces that take a pointer and a length.
#include <type_traits>

namespace Core_Common {

// The shared text an empty vector's pointer leads to; never written through.
char* empty_vector_text();

template <class Vector>
auto vector_data(Vector& v) -> decltype(v.data()) {
    using pointer = decltype(v.data());
    static_assert(sizeof(*v.data()) == 1, "vector_data is for byte vectors");
    if (v.empty()) return reinterpret_cast<pointer>(empty_vector_text());
    return v.data();
}

}  // namespace Core_Common
