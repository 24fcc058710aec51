#include "platform/virtual_memory.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(VirtualMemory, ReserveCommitDecommitRelease) {
    ASSERT_EQ(4096u, platform::vm_page_size());
    void* base = nullptr;
    ASSERT_EQ(0, platform::vm_reserve(platform::vm_region_size, &base));
    ASSERT_NE(nullptr, base);
    auto* bytes = static_cast<unsigned char*>(base);

    ASSERT_EQ(0, platform::vm_commit(bytes + 4096, 8192));
    std::memset(bytes + 4096, 0xAB, 8192);
    EXPECT_EQ(0xAB, bytes[4096 + 8191]);

    // Decommitted pages lose their contents: committed again, they read zero.
    ASSERT_EQ(0, platform::vm_decommit(bytes + 4096, 8192));
    ASSERT_EQ(0, platform::vm_commit(bytes + 4096, 4096));
    EXPECT_EQ(0, bytes[4096]);
    EXPECT_EQ(0, bytes[8191]);

    EXPECT_EQ(0, platform::vm_release(base, platform::vm_region_size));
}

TEST(VirtualMemory, DirectAllocationIsWritableAndErrorsAreReported) {
    void* p = nullptr;
    ASSERT_EQ(0, platform::vm_allocate(1 << 20, &p));
    static_cast<char*>(p)[(1 << 20) - 1] = 1;
    EXPECT_EQ(0, platform::vm_release(p, 1 << 20));

    void* huge = reinterpret_cast<void*>(1);
    EXPECT_NE(0, platform::vm_allocate(static_cast<std::size_t>(1) << 62, &huge));
    EXPECT_EQ(nullptr, huge);
    EXPECT_NE(0, platform::vm_commit(reinterpret_cast<void*>(4095), 4096));  // not page-aligned
}

}  // namespace
