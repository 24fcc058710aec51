#include "platform/memory_info.h"

#include <sys/resource.h>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

// The user part of the x86-64 address space (47 bits) when no limit is set.
constexpr std::uint64_t user_address_space = std::uint64_t(1) << 47;

// "VmSize:  123 kB" style value in bytes, 0 when the name is absent.
std::uint64_t kib_value(const std::string& text, const std::string& name) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() ||
            line[name.size()] != ':')
            continue;
        std::istringstream value(line.substr(name.size() + 1));
        std::uint64_t kib = 0;
        value >> kib;
        return kib * 1024;
    }
    return 0;
}

std::string read_whole(const char* file) {
    std::ifstream in(file);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

void parse_meminfo(const std::string& text, memory_info_t& out) {
    out.total_physical = kib_value(text, "MemTotal");
    // Kernels before 3.14 have no MemAvailable; free memory is the next best.
    out.available_physical = kib_value(text, "MemAvailable");
    if (out.available_physical == 0) out.available_physical = kib_value(text, "MemFree");
    out.total_swap = kib_value(text, "SwapTotal");
    out.available_swap = kib_value(text, "SwapFree");
}

bool read_memory_info(memory_info_t& out) {
    rlimit limit{};
    out.total_virtual = user_address_space;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        limit.rlim_cur < user_address_space)
        out.total_virtual = limit.rlim_cur;
    const std::uint64_t used = kib_value(read_whole("/proc/self/status"), "VmSize");
    out.available_virtual = used < out.total_virtual ? out.total_virtual - used : 0;

    const std::string meminfo = read_whole("/proc/meminfo");
    if (meminfo.empty()) return false;
    parse_meminfo(meminfo, out);
    return true;
}

}  // namespace platform
