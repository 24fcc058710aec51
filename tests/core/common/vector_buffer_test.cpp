/*
 * Exercises the byte buffer's capacity policy together with the helpers that resize, append,
 * assign and release. Capacity is kept in whole pages of 4096 bytes, does not shrink when the size
 * drops to a smaller nonzero one, and grows in widening steps under repeated appends. The last
 * test covers a source that lies inside the buffer being extended.
 */
#include "core/common/vector_buffer.h"

#include <gtest/gtest.h>

#include <set>
#include <type_traits>

namespace {

using namespace Core_Common;

// Later layers hold packets and bodies under the name buffer_t.
static_assert(std::is_same_v<buffer_t, vector_buffer>);

TEST(VectorBuffer, ResizeRoundsCapacityToWholePagesExactly) {
    // 12289 is one byte more than three pages and so takes four, 16384. Size 0 takes no page at
    // all.
    const struct { std::size_t n, capacity; } cases[] = {{1, 4096}, {4096, 4096}, {4097, 8192}, {0, 0}, {12289, 16384}};
    for (const auto& c : cases) {
        vector_buffer b;
        buffer_resize(b, c.n);
        EXPECT_EQ(c.n, b.size());
        EXPECT_EQ(c.capacity, b.capacity()) << c.n;
    }
    vector_buffer b;
    buffer_resize(b, 10000);
    b[9999] = 'x';
    buffer_resize(b, 10);  // a large enough capacity is never reduced
    EXPECT_EQ(12288u, b.capacity());
    buffer_resize(b, 20);
    EXPECT_EQ(0, b[15]);  // new bytes are zero
    // Size 0 is the exception to keeping the capacity: the storage is given up.
    buffer_resize(b, 0);
    EXPECT_EQ(0u, b.capacity());
}

TEST(VectorBuffer, AppendAssignAndRelease) {
    vector_buffer b;
    buffer_append_string("", b);
    EXPECT_EQ(0u, b.capacity());  // no resize for nothing
    buffer_append_string("abc", b);
    buffer_append(b, "de", 2);
    EXPECT_EQ("abcde", std::string(b.begin(), b.end()));
    EXPECT_EQ(4096u, b.capacity());
    buffer_assign_string(b, "xy");
    EXPECT_EQ("xy", std::string(b.begin(), b.end()));
    const vector_buffer copy = b;
    EXPECT_EQ(b, copy);
    buffer_release(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(0u, b.capacity());
    // The pointer is not null even for an empty buffer without storage.
    EXPECT_NE(nullptr, vector_data(b));
    buffer_t alias = copy;  // the second name of the same type
    EXPECT_EQ(2u, alias.size());
}

TEST(VectorBuffer, AppendingGrowsGeometrically) {
    vector_buffer b;
    std::set<std::size_t> capacities;
    const std::string chunk(1000, 'z');
    for (int i = 0; i < 1024; ++i) {
        buffer_append_string(chunk, b);
        capacities.insert(b.capacity());
        EXPECT_EQ(0u, b.capacity() % 4096);
    }
    EXPECT_EQ(1024000u, b.size());
    // Doubling from 4096 reaches 1048576, enough for 1024000 bytes, with nine distinct capacities.
    EXPECT_LE(capacities.size(), 10u);  // 4096-byte steps would take 250
    EXPECT_EQ('z', b[1023999]);
}

}  // namespace

namespace {

TEST(VectorBuffer, AppendingItsOwnBytesSurvivesGrowth) {
    Core_Common::vector_buffer b;
    Core_Common::buffer_resize(b, 4096);
    // The pattern repeats every 251 bytes, which does not divide 4096, so bytes copied from a
    // wrong page would not match.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % 251);
    const Core_Common::vector_buffer before = b;
    // The source ends exactly at the old size, 96 + 4000 = 4096, and the 8096 bytes needed exceed
    // the single page.
    Core_Common::buffer_append(b, b.data() + 96, 4000);  // must grow: the source moves
    ASSERT_EQ(8096u, b.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), b.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 96, before.end(), b.begin() + 4096));
}

}  // namespace
