#pragma once
// What a crash report shows of the processor and the process at the moment
// of a fault: registers, a few bytes of code, the module that holds an
// address, how long the process has run. Everything here is
// async-signal-safe and allocates nothing.
#include <cstddef>
#include <cstdint>

namespace platform {

struct cpu_context_t {
    std::uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0;
    std::uint64_t rbp = 0, rsp = 0, rip = 0;
    std::uint32_t eflags = 0;
    std::uint32_t cs = 0, ss = 0;
    // The page-fault error code said "write" (x86-64 only).
    bool fault_was_write = false;
};

// Registers of a signal handler's ucontext argument.
void context_from_ucontext(const void* ucontext, cpu_context_t& out);

// Registers of the caller, here and now.
void capture_current_context(cpu_context_t& out);

// Copies up to length bytes of this process's memory at address without
// faulting; the number of bytes that could be read.
std::size_t read_own_memory(std::uint64_t address, std::uint8_t* out, std::size_t length);

// The file name (after the last '/') of the mapped file that holds address,
// from /proc/self/maps, into out (size bytes, NUL-terminated). False when no
// file mapping holds it.
bool module_file_name_of(std::uint64_t address, char* out, std::size_t size);

// Seconds since this process started (/proc/self/stat against the boot
// clock). False when unreadable.
bool process_running_seconds(std::uint64_t& seconds);

}  // namespace platform
