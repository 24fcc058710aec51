#pragma once
// Whether a block's pages are in memory already, so that its first write
// takes no page fault (mapped with their pages in place, or written before).
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qv_test {

inline bool pages_resident(const char* address, std::size_t size) {
    std::vector<unsigned char> pages((size + 4095) / 4096);
    if (mincore(const_cast<char*>(address), size, pages.data()) != 0) return false;
    return std::all_of(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; });
}

}  // namespace qv_test
