#pragma once
// Mix-in that keeps the one instance of the class it serves (a module, a GUI
// controller, a core service object).
#include <atomic>

namespace Core_Common {

template <class T>
class Singleton {
public:
    // The one instance, or null while none exists.
    static T* instance() { return instance_.load(std::memory_order_acquire); }

    // Makes p the instance (null clears it). The base address is kept as well,
    // so that the destructor below can recognise the instance without
    // converting a pointer to a half-destroyed T.
    static void set_instance(T* p) {
        registered_.store(p, std::memory_order_relaxed);
        instance_.store(p, std::memory_order_release);
    }

protected:
    Singleton() = default;
    // A destroyed instance never stays registered: the next creation would
    // otherwise delete it a second time through the stale pointer.
    ~Singleton() {
        if (registered_.load(std::memory_order_relaxed) == this) {
            instance_.store(nullptr, std::memory_order_release);
            registered_.store(nullptr, std::memory_order_relaxed);
        }
    }
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

private:
    static inline std::atomic<T*> instance_{nullptr};
    static inline std::atomic<const Singleton*> registered_{nullptr};
};

}  // namespace Core_Common
