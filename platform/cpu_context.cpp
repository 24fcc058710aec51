#include "platform/cpu_context.h"

#include "platform/memory_info.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace platform {

void context_from_ucontext(const void* ucontext, cpu_context_t& out) {
    out = cpu_context_t{};
    if (!ucontext) return;
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(ucontext);
    const greg_t* r = uc->uc_mcontext.gregs;
    out.rax = static_cast<std::uint64_t>(r[REG_RAX]);
    out.rbx = static_cast<std::uint64_t>(r[REG_RBX]);
    out.rcx = static_cast<std::uint64_t>(r[REG_RCX]);
    out.rdx = static_cast<std::uint64_t>(r[REG_RDX]);
    out.rsi = static_cast<std::uint64_t>(r[REG_RSI]);
    out.rdi = static_cast<std::uint64_t>(r[REG_RDI]);
    out.rbp = static_cast<std::uint64_t>(r[REG_RBP]);
    out.rsp = static_cast<std::uint64_t>(r[REG_RSP]);
    out.rip = static_cast<std::uint64_t>(r[REG_RIP]);
    out.eflags = static_cast<std::uint32_t>(r[REG_EFL]);
    // cs, gs, fs and (since Linux 4.8) ss, 16 bits each.
    const auto segments = static_cast<std::uint64_t>(r[REG_CSGSFS]);
    out.cs = static_cast<std::uint32_t>(segments & 0xFFFF);
    out.ss = static_cast<std::uint32_t>((segments >> 48) & 0xFFFF);
    // Bit 1 of the page-fault error code: the access was a write.
    out.fault_was_write = (static_cast<std::uint64_t>(r[REG_ERR]) & 2) != 0;
#endif
}

void capture_current_context(cpu_context_t& out) {
    ucontext_t uc;
    if (::getcontext(&uc) != 0) {
        out = cpu_context_t{};
        return;
    }
    context_from_ucontext(&uc, out);
}

std::size_t read_own_memory(std::uint64_t address, std::uint8_t* out, std::size_t length) {
    // Byte by byte, so that the readable head of a range is still shown
    // when it runs into an unmapped page.
    std::size_t done = 0;
    for (; done < length; ++done) {
        iovec local{out + done, 1};
        iovec remote{reinterpret_cast<void*>(address + done), 1};
        if (::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) != 1) break;
    }
    return done;
}

namespace {

std::uint64_t parse_hex(const char*& p, const char* end) {
    std::uint64_t value = 0;
    for (; p < end; ++p) {
        const char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9') digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f') digit = unsigned(c - 'a' + 10);
        else break;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

bool module_file_name_of(std::uint64_t address, char* out, std::size_t size) {
    if (size == 0) return false;
    out[0] = '\0';
    // Large processes have long maps; the file is read in pieces.
    // Static: only the one crash report that runs may use it.
    static char buffer[65536];
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::size_t kept = 0;
    bool found = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer + kept, sizeof buffer - 1 - kept);
        if (n <= 0) break;
        const std::size_t total = kept + static_cast<std::size_t>(n);
        std::size_t line = 0;
        for (;;) {
            const void* nl = std::memchr(buffer + line, '\n', total - line);
            if (!nl) break;
            const char* end = static_cast<const char*>(nl);
            const char* p = buffer + line;
            const std::uint64_t from = parse_hex(p, end);
            if (p < end && *p == '-') ++p;
            const std::uint64_t to = parse_hex(p, end);
            if (address >= from && address < to) {
                // The path is the sixth field; it starts with '/' for files.
                const char* path = static_cast<const char*>(std::memchr(p, '/', end - p));
                if (path) {
                    const char* name = path;
                    for (const char* q = path; q < end; ++q)
                        if (*q == '/') name = q + 1;
                    std::size_t length = static_cast<std::size_t>(end - name);
                    if (length >= size) length = size - 1;
                    std::memcpy(out, name, length);
                    out[length] = '\0';
                    found = true;
                }
                ::close(fd);
                return found;
            }
            line = static_cast<std::size_t>(end - buffer) + 1;
        }
        kept = total - line;
        std::memmove(buffer, buffer + line, kept);
        if (kept == sizeof buffer - 1) kept = 0;  // a line longer than the buffer: drop it
    }
    ::close(fd);
    return false;
}

bool process_running_seconds(std::uint64_t& seconds) {
    char text[1024];
    const std::size_t n = read_small_file("/proc/self/stat", text, sizeof text);
    if (n == 0) return false;
    // The command name in parentheses may hold blanks; fields count from
    // the last ')', which ends field 2. The start time is field 22.
    const char* p = nullptr;
    for (std::size_t i = 0; i < n; ++i)
        if (text[i] == ')') p = text + i + 1;
    if (!p) return false;
    const char* end = text + n;
    for (int field = 3; field < 22; ++field) {
        while (p < end && *p == ' ') ++p;
        while (p < end && *p != ' ') ++p;
    }
    while (p < end && *p == ' ') ++p;
    std::uint64_t start_ticks = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) start_ticks = start_ticks * 10 + unsigned(*p - '0');
    const long hz = ::sysconf(_SC_CLK_TCK);
    timespec now{};
    if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return false;
    const std::uint64_t started = start_ticks / static_cast<std::uint64_t>(hz);
    const auto up = static_cast<std::uint64_t>(now.tv_sec);
    seconds = up > started ? up - started : 0;
    return true;
}

}  // namespace platform
