#pragma once
// The timer module: owns the main timer queue, whose owner is the thread that
// initialises the modules (the GUI thread).
#include "core/common/interface_module.h"
#include "core/common/singleton.h"
#include "core/common/timer_queue.h"

namespace Core_Common {

class InterfaceTimer : public InterfaceModule, public Singleton<InterfaceTimer> {
public:
    // Replaces any main queue (its handles read as not armed) by a new one
    // owned by the calling thread.
    void initialize() override;
    void start() override {}
    void stop() override {}
    // Destroys the main queue.
    void uninitialize() override;
    void dump_status(std::ostream& out) override;

    static TimerQueue* main_queue() { return TimerQueue::main(); }
};

}  // namespace Core_Common
