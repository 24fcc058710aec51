#pragma once
// Virtual memory in page granularity: reserve address space, commit and
// decommit pages inside it, release it, or map committed memory directly.
// Every call that can fail returns 0 or the system's errno value.
#include <cstddef>

namespace platform {

// Linux has no allocation granularity of its own; the page allocator works in
// regions of this size.
constexpr std::size_t vm_region_size = 65536;

// The system's page size, read once.
std::size_t vm_page_size();

// Address space only: no access, no backing store until committed.
int vm_reserve(std::size_t size, void** address);
// Makes reserved pages readable and writable.
int vm_commit(void* address, std::size_t size);
// Drops the pages' contents and makes them inaccessible again; the address
// space stays reserved.
int vm_decommit(void* address, std::size_t size);
// Gives reserved or directly mapped memory back to the system.
int vm_release(void* address, std::size_t size);
// Readable and writable memory at an address the system chooses.
int vm_allocate(std::size_t size, void** address);
// The same with every page in place at once: for memory about to be written
// whole, one call instead of a fault per page.
int vm_allocate_populated(std::size_t size, void** address);

// Huge pages: a whole number of them is one page fault each instead of
// hundreds, where the system lends them.
constexpr std::size_t vm_huge_page_size = 2097152;
// Like vm_allocate, for a whole number of huge pages: aligned to them and
// marked for them (the system may still back it with small pages). Released
// with vm_release like any other mapping.
int vm_allocate_huge(std::size_t size, void** address);
// Puts the pages of a fresh, zero mapped span in place for writing at once
// (huge pages where the span is marked for them): one call instead of a
// fault per page.
void vm_populate(void* address, std::size_t size);

}  // namespace platform
