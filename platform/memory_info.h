#pragma once
// The system's memory figures: /proc/meminfo for physical memory and swap,
// the address-space limit and /proc/self/status for the process's share.
// Reading allocates nothing and uses only async-signal-safe calls, so the
// crash reporter can call it from a signal handler.
#include <cstddef>
#include <cstdint>

namespace platform {

struct memory_info_t {
    std::uint64_t total_physical = 0;
    std::uint64_t available_physical = 0;
    std::uint64_t total_swap = 0;
    std::uint64_t available_swap = 0;
    std::uint64_t total_virtual = 0;
    std::uint64_t available_virtual = 0;
};

// False when /proc/meminfo cannot be read; the virtual figures are set anyway.
bool read_memory_info(memory_info_t& out);

// Reads the "Name: value kB" lines of a meminfo text into out; exposed for tests.
void parse_meminfo(const char* text, std::size_t length, memory_info_t& out);

// The value of a "Name:  123 kB" line in bytes, 0 when the name is absent.
std::uint64_t kib_field(const char* text, std::size_t length, const char* name);

// Reads up to size - 1 bytes of a small file with open/read and ends them
// with a NUL; the byte count, or 0 when the file cannot be read.
std::size_t read_small_file(const char* file, char* buffer, std::size_t size);

}  // namespace platform
