#pragma once
// What a disk test of the BitTorrent core needs running on the test thread:
// the BitTorrent-wide context (buffered I/O, so any file system serves) and
// the timer and message modules, owned by the test thread, which drains the
// messages. Started in SetUp and stopped in TearDown, after the objects that
// use them are gone.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"

namespace qv_test {

class CoreOnTestThread {
public:
    Core_BitTorrent::bt_global_context_t* start() {
        Core_BitTorrent::bt_global_context_t* context = Core_BitTorrent::create_global_context();
        context->disk.buffered_io = true;
        timers_.do_initialize();
        messages_.do_initialize();
        return context;
    }
    void stop() {
        messages_.do_uninitialize();
        timers_.do_uninitialize();
        Core_BitTorrent::destroy_global_context();
    }

private:
    Core_Common::InterfaceTimer timers_;
    Core_Common::InterfaceMessage messages_;
};

}  // namespace qv_test
