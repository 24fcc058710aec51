#include "core/common/interface_timer.h"

#include <memory>
#include <ostream>

namespace Core_Common {

void InterfaceTimer::initialize() {
    // The old queue goes first, so its handles read as not armed before the
    // new queue exists.
    TimerQueue::install_main(nullptr);
    auto q = std::make_unique<TimerQueue>();
    q->adopt_current_thread();
    TimerQueue::install_main(std::move(q));
}

void InterfaceTimer::uninitialize() { TimerQueue::install_main(nullptr); }

void InterfaceTimer::dump_status(std::ostream& out) {
    out << "==== InterfaceTimer ===== \n";
    if (TimerQueue* q = TimerQueue::main()) q->write_status(out);
}

}  // namespace Core_Common
