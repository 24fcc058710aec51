/*
 * Checks page-level memory calls by writing through the returned pointers and reading the bytes
 * back. Each call reports 0 for success and an error number otherwise, with the address in an out
 * parameter. Memory is released with the same size it was obtained with.
 */
#include "platform/virtual_memory.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

TEST(VirtualMemory, ReserveCommitDecommitRelease) {
    // The offsets below assume 4096-byte pages, so another page size ends the test here.
    ASSERT_EQ(4096u, platform::vm_page_size());
    void* base = nullptr;
    ASSERT_EQ(0, platform::vm_reserve(platform::vm_region_size, &base));
    ASSERT_NE(nullptr, base);
    auto* bytes = static_cast<unsigned char*>(base);

    // Commits the second and third pages, bytes 4096 to 12287; the first stays merely reserved.
    ASSERT_EQ(0, platform::vm_commit(bytes + 4096, 8192));
    std::memset(bytes + 4096, 0xAB, 8192);
    EXPECT_EQ(0xAB, bytes[4096 + 8191]);

    // Decommitted pages lose their contents: committed again, they read zero.
    ASSERT_EQ(0, platform::vm_decommit(bytes + 4096, 8192));
    ASSERT_EQ(0, platform::vm_commit(bytes + 4096, 4096));
    EXPECT_EQ(0, bytes[4096]);
    // Only one page was committed again, so 8191 is the last readable byte.
    EXPECT_EQ(0, bytes[8191]);

    EXPECT_EQ(0, platform::vm_release(base, platform::vm_region_size));
}

TEST(VirtualMemory, DirectAllocationIsWritableAndErrorsAreReported) {
    void* p = nullptr;
    ASSERT_EQ(0, platform::vm_allocate(1 << 20, &p));
    static_cast<char*>(p)[(1 << 20) - 1] = 1;
    EXPECT_EQ(0, platform::vm_release(p, 1 << 20));

    // The non-null start value shows that a failed allocation resets the pointer.
    void* huge = reinterpret_cast<void*>(1);
    EXPECT_NE(0, platform::vm_allocate(static_cast<std::size_t>(1) << 62, &huge));
    EXPECT_EQ(nullptr, huge);
    EXPECT_NE(0, platform::vm_commit(reinterpret_cast<void*>(4095), 4096));  // not page-aligned
}

// Counts the calling thread alone, so faults in other threads do not disturb the difference.
long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Huge-page mappings are aligned to a huge page, usable to the last byte,
// and, where the system lends huge pages on request, filled with far fewer
// faults than one per small page.
TEST(VirtualMemory, HugePageAllocationIsAlignedAndFaultsOncePerHugePage) {
    const std::size_t size = 2 * platform::vm_huge_page_size;
    void* p = nullptr;
    ASSERT_EQ(0, platform::vm_allocate_huge(size, &p));
    EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(p) % platform::vm_huge_page_size);
    const long before = minor_faults();
    std::memset(p, 0x5A, size);
    const long faults = minor_faults() - before;
    EXPECT_EQ(0x5A, static_cast<unsigned char*>(p)[size - 1]);
    EXPECT_EQ(0, platform::vm_release(p, size));

    std::string mode;
    std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), mode);
    // The active mode stands in brackets, as in "always [madvise] never"; an empty string means
    // the file could not be read.
    if (mode.find("[never]") == std::string::npos && !mode.empty()) {
        // With 2 MiB huge pages, size is 4 MiB or 1024 small pages, so fewer than 256 faults are
        // allowed.
        EXPECT_LT(faults, static_cast<long>(size / platform::vm_page_size() / 4)) << mode;
    }

    // Only whole huge pages.
    void* odd = reinterpret_cast<void*>(1);
    EXPECT_EQ(EINVAL, platform::vm_allocate_huge(platform::vm_huge_page_size + 4096, &odd));
    EXPECT_EQ(EINVAL, platform::vm_allocate_huge(0, &odd));
}

}  // namespace
