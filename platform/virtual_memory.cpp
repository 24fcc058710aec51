#include "platform/virtual_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

int map_anonymous(std::size_t size, int protection, int extra_flags, void** address) {
    void* p = mmap(nullptr, size, protection, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
    if (p == MAP_FAILED) {
        *address = nullptr;
        return errno;
    }
    *address = p;
    return 0;
}

}  // namespace

std::size_t vm_page_size() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

int vm_reserve(std::size_t size, void** address) {
    return map_anonymous(size, PROT_NONE, MAP_NORESERVE, address);
}

int vm_commit(void* address, std::size_t size) {
    return mprotect(address, size, PROT_READ | PROT_WRITE) == 0 ? 0 : errno;
}

int vm_decommit(void* address, std::size_t size) {
    if (madvise(address, size, MADV_DONTNEED) != 0) return errno;
    return mprotect(address, size, PROT_NONE) == 0 ? 0 : errno;
}

int vm_release(void* address, std::size_t size) {
    return munmap(address, size) == 0 ? 0 : errno;
}

int vm_allocate(std::size_t size, void** address) {
    return map_anonymous(size, PROT_READ | PROT_WRITE, 0, address);
}

int vm_allocate_populated(std::size_t size, void** address) {
    return map_anonymous(size, PROT_READ | PROT_WRITE, MAP_POPULATE, address);
}

int vm_allocate_huge(std::size_t size, void** address) {
    if (size == 0 || size % vm_huge_page_size != 0) {
        *address = nullptr;
        return EINVAL;
    }
    // The system aligns a mapping to small pages only: one huge page more is
    // mapped, and what lies outside the aligned span goes back at once.
    void* p = nullptr;
    if (const int error = map_anonymous(size + vm_huge_page_size, PROT_READ | PROT_WRITE, 0, &p); error != 0) {
        *address = nullptr;
        return error;
    }
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (start + vm_huge_page_size - 1) & ~(std::uintptr_t{vm_huge_page_size} - 1);
    const std::size_t head = aligned - start;
    if (head > 0) munmap(p, head);
    if (vm_huge_page_size - head > 0) munmap(reinterpret_cast<char*>(aligned) + size, vm_huge_page_size - head);
    // Advice only: a system without huge pages serves small ones.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    *address = reinterpret_cast<void*>(aligned);
    return 0;
}

void vm_populate(void* address, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    if (madvise(address, size, MADV_POPULATE_WRITE) == 0) return;
#endif
    // An older system: a write to each page faults it in (they read as
    // zero, so a zero keeps them as they were).
    auto* bytes = static_cast<volatile char*>(address);
    for (std::size_t offset = 0; offset < size; offset += vm_page_size()) bytes[offset] = 0;
}

}  // namespace platform
