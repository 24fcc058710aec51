/*
 * Reads proc files into stack buffers and picks single fields out of the text by name, converting
 * them from kB to bytes. The virtual figures come from the address-space limit and the process's
 * own size, the physical and swap figures from the system-wide file. A missing field reads as 0,
 * which callers cannot tell from a real zero.
 */
#include "platform/memory_info.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

// The user part of the x86-64 address space (47 bits) when no limit is set.
constexpr std::uint64_t user_address_space = std::uint64_t(1) << 47;

}  // namespace

std::size_t read_small_file(const char* file, char* buffer, std::size_t size) {
    if (size == 0) return 0;
    buffer[0] = '\0';
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t used = 0;
    while (used + 1 < size) {
        // One byte is held back for the NUL; a file longer than the buffer is cut off without an
        // error.
        const ssize_t n = ::read(fd, buffer + used, size - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    buffer[used] = '\0';
    return used;
}

std::uint64_t kib_field(const char* text, std::size_t length, const char* name) {
    const std::size_t name_length = std::strlen(name);
    std::size_t line = 0;
    while (line < length) {
        std::size_t end = line;
        while (end < length && text[end] != '\n') ++end;
        // The name must start the line and be followed directly by the colon, so asking for
        // "MemFree" does not match inside another field's name.
        if (end - line > name_length && std::memcmp(text + line, name, name_length) == 0 &&
            text[line + name_length] == ':') {
            std::size_t i = line + name_length + 1;
            while (i < end && (text[i] == ' ' || text[i] == '\t')) ++i;
            std::uint64_t kib = 0;
            while (i < end && text[i] >= '0' && text[i] <= '9') kib = kib * 10 + unsigned(text[i++] - '0');
            // "MemTotal:   16 kB" gives 16 * 1024 = 16384; the unit itself is not checked.
            return kib * 1024;
        }
        line = end + 1;
    }
    return 0;
}

void parse_meminfo(const char* text, std::size_t length, memory_info_t& out) {
    out.total_physical = kib_field(text, length, "MemTotal");
    // Kernels before 3.14 have no MemAvailable; free memory is the next best.
    out.available_physical = kib_field(text, length, "MemAvailable");
    if (out.available_physical == 0) out.available_physical = kib_field(text, length, "MemFree");
    out.total_swap = kib_field(text, length, "SwapTotal");
    out.available_swap = kib_field(text, length, "SwapFree");
}

bool read_memory_info(memory_info_t& out) {
    char text[8192];
    rlimit limit{};
    // The virtual figures are filled in first, so they are set even when the meminfo read below
    // fails.
    out.total_virtual = user_address_space;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < user_address_space)
        out.total_virtual = limit.rlim_cur;
    std::size_t n = read_small_file("/proc/self/status", text, sizeof text);
    const std::uint64_t used = kib_field(text, n, "VmSize");
    // Guards the unsigned subtraction: a size above the limit gives 0 instead of wrapping to a
    // huge number.
    out.available_virtual = used < out.total_virtual ? out.total_virtual - used : 0;

    n = read_small_file("/proc/meminfo", text, sizeof text);
    if (n == 0) return false;
    parse_meminfo(text, n, out);
    return true;
}

}  // namespace platform
