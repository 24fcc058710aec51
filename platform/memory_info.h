#pragma once
// The system's memory figures: /proc/meminfo for physical memory and swap,
// the address-space limit and /proc/self/status for the process's share.
#include <cstdint>
#include <string>

namespace platform {

struct memory_info_t {
    std::uint64_t total_physical = 0;
    std::uint64_t available_physical = 0;
    std::uint64_t total_swap = 0;
    std::uint64_t available_swap = 0;
    std::uint64_t total_virtual = 0;
    std::uint64_t available_virtual = 0;
};

// False when /proc/meminfo cannot be read; the figures read so far stay.
bool read_memory_info(memory_info_t& out);

// Reads the "Name: value kB" lines of a meminfo text into out; exposed for tests.
void parse_meminfo(const std::string& text, memory_info_t& out);

}  // namespace platform
