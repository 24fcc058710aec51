/*
 * Routes the fatal signals to one handler and manages the alternate stack it runs on. Signal
 * actions hold for the whole process but an alternate stack belongs to one thread, so installing
 * covers only the calling thread's stack; other threads call enter_thread_signal_stack themselves.
 */
#include "platform/fatal_signals.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace platform {
namespace {

// Large enough for the reporter's own frames plus a sanitizer's.
constexpr std::size_t alt_stack_size = 256 * 1024;

// Set only once sigaltstack has accepted the mapping, so after a failure a later call tries again.
thread_local void* t_alt_stack = nullptr;

}  // namespace

void enter_thread_signal_stack() {
    if (t_alt_stack) return;
    void* memory = ::mmap(nullptr, alt_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                          -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = alt_stack_size;
    stack.ss_flags = 0;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, alt_stack_size);
        return;
    }
    t_alt_stack = memory;
}

void leave_thread_signal_stack() {
    if (!t_alt_stack) return;
    stack_t stack{};
    stack.ss_flags = SS_DISABLE;
    // The kernel refuses to disable a stack that is in use; the memory then stays mapped, since
    // the thread is still running on it.
    if (::sigaltstack(&stack, nullptr) == 0) ::munmap(t_alt_stack, alt_stack_size);
    t_alt_stack = nullptr;
}

void install_fatal_signal_handler(fatal_signal_handler_t handler) {
    enter_thread_signal_stack();
    for (const int sig : fatal_signals) {
        struct sigaction action {};
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // Nothing extra is blocked, so a different fatal signal can still interrupt the handler.
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

void restore_default_fatal_signals() {
    for (const int sig : fatal_signals) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(sig, &action, nullptr);
    }
}

}  // namespace platform
