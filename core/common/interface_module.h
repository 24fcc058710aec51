#pragma once
// Base of every core module: a name, a lifecycle state and the five guarded
// steps through which a host drives it.
#include <atomic>
#include <iosfwd>
#include <string>

namespace Core_Common {

class InterfaceModule {
public:
    // Lifecycle states.
    enum : int {
        state_created = 0,      // constructed, or uninitialised again
        state_initialized = 1,  // initialised, or stopped
        state_running = 2,
        state_stopping = 3,     // prepare_stop done, stop not yet
    };

    InterfaceModule() = default;
    virtual ~InterfaceModule();
    InterfaceModule(const InterfaceModule&) = delete;
    InterfaceModule& operator=(const InterfaceModule&) = delete;

    // Creates the module's working objects, replacing any left from an
    // earlier initialisation.
    virtual void initialize() = 0;
    // Starts threads, timers and listeners.
    virtual void start() = 0;
    // The first shutdown step.
    virtual void prepare_stop() {}
    // Stops threads, timers and listeners and cancels outstanding work.
    virtual void stop() = 0;
    // Deletes the working objects and clears the pointers to them.
    virtual void uninitialize() = 0;
    // Plain-text status report, lines ended by "\n".
    virtual void dump_status(std::ostream& out);

    // Each step runs its operation only from the one state it expects and
    // otherwise does nothing at all. The new state is stored after the
    // operation returns, so an operation that throws leaves the state alone.
    void do_initialize();
    void do_start();
    void do_prepare_stop();
    void do_stop();
    void do_uninitialize();

    // Read also by other threads (the socket layer allows connections only in
    // states 2 and 3), hence atomic.
    int state() const { return state_.load(std::memory_order_acquire); }

    // The qualified class name ("Core_Wire::InterfaceWire"), set once by the host.
    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

private:
    template <class Operation>
    void step(int required, int next, Operation operation);

    std::atomic<int> state_{state_created};
    std::string name_;
};

}  // namespace Core_Common
