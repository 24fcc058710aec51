#pragma once
// A recursive mutex for locks that are held only for a few pointer moves
// and shared with the window's thread: lock() tries it for a while before
// it sleeps. A thread that sleeps on a lock gives its processor up and comes
// back only when the scheduler wakes it, so the window's thread would lose
// far longer than the holder keeps the lock; while the holder is running
// on another processor the lock is free again within the tries, and only a
// holder that was preempted meanwhile is waited for. Owned by the class
// whose data it guards; usable with std::lock_guard and std::unique_lock.
#include <chrono>
#include <mutex>

namespace Core_Common {

class ShortHoldMutex {
public:
    // How long lock() tries before it sleeps: far longer than a hold, short
    // beside a tick.
    static constexpr std::chrono::microseconds tries_for{50};

    void lock() {
        if (lock_.try_lock()) return;
        const auto until = std::chrono::steady_clock::now() + tries_for;
        do {
            for (int i = 0; i < 64; ++i) {
                pause();
                if (lock_.try_lock()) return;
            }
        } while (std::chrono::steady_clock::now() < until);
        lock_.lock();
    }
    bool try_lock() { return lock_.try_lock(); }
    void unlock() { lock_.unlock(); }

private:
    // Tells the processor that this is a wait loop (a sibling thread gets
    // the core meanwhile).
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    std::recursive_mutex lock_;
};

}  // namespace Core_Common
