#pragma once
// Handlers for the signals that mean the process cannot go on (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT), run on a per-thread alternate stack so
// that even a stack overflow can be reported.
#include <csignal>

namespace platform {

using fatal_signal_handler_t = void (*)(int signal, siginfo_t* info, void* ucontext);

// The signals handled, in a fixed order.
inline constexpr int fatal_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Installs handler for every fatal signal (SA_SIGINFO | SA_ONSTACK, the
// signal itself blocked while it runs) and gives the calling thread an
// alternate stack.
void install_fatal_signal_handler(fatal_signal_handler_t handler);

// Puts back the default action of every fatal signal. Async-signal-safe: a
// handler that decides not to handle a fault calls it and returns, so the
// fault recurs and the system's default ends the process.
void restore_default_fatal_signals();

// Gives the calling thread its own alternate signal stack (once; further
// calls do nothing) and takes it away again.
void enter_thread_signal_stack();
void leave_thread_signal_stack();

}  // namespace platform
