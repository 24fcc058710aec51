#pragma once
// The task manager over the real BitTorrent module, as the program runs them,
// on the calling thread: timer and message modules, the BitTorrent module
// (storage thread, piece cache, engine factory), the download pool and the
// task-manager module, all on a fake clock. Made and ended by a test or a
// benchmark; `pump_until` runs the core while other threads (the hash check,
// the storage thread) work.
#include "core/bittorrent/base/bt_global_context.h"
#include "core/bittorrent/interface_bittorrent.h"
#include "core/common/interface_message.h"
#include "core/common/interface_timer.h"
#include "core/common/message_queue.h"
#include "core/common/timer_queue.h"
#include "core/taskmanage/download_task_pool.h"
#include "core/taskmanage/interface_task_manage.h"
#include "tests/support/fake_clock.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace qv_test {

class RealTaskEngine {
public:
    // `buffered_io` off reads the files unbuffered, as the program does.
    explicit RealTaskEngine(bool buffered_io) {
        timers_.do_initialize();
        messages_.do_initialize();
        bittorrent_.do_initialize();
        Core_BitTorrent::bt_global_context_t* context = Core_BitTorrent::global_context();
        context->disk.buffered_io = buffered_io;
        context->disk.cache_min_mib = 6;  // as the application sets it
        bittorrent_.do_start();
        pool_ = std::make_unique<Core_TaskManage::DownloadTaskPool>();
        task_manage_.do_initialize();
        task_manage_.do_start();
    }
    ~RealTaskEngine() {
        // The task manager goes first: its tasks' engines use the storage
        // thread and the piece cache of the BitTorrent module.
        task_manage_.do_stop();
        task_manage_.do_uninitialize();
        pool_.reset();
        bittorrent_.do_prepare_stop();
        bittorrent_.do_stop();
        bittorrent_.do_uninitialize();
        messages_.do_uninitialize();
        timers_.do_uninitialize();
    }
    RealTaskEngine(const RealTaskEngine&) = delete;
    RealTaskEngine& operator=(const RealTaskEngine&) = delete;

    // Posted messages, then the timers after the clock moved 100 ms on, until
    // the condition holds; false when `limit` passed first.
    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (int i = 0; i < 100 && Core_Common::InterfaceMessage::queue()->size() > 0; ++i) {
                Core_Common::InterfaceMessage::queue()->dispatch();
            }
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            clock_.advance(100);
            Core_Common::InterfaceTimer::main_queue()->tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    Core_TaskManage::DownloadTaskPool& pool() { return *pool_; }

private:
    FakeClock clock_;
    Core_Common::InterfaceTimer timers_;
    Core_Common::InterfaceMessage messages_;
    Core_BitTorrent::InterfaceBitTorrent bittorrent_;
    Core_TaskManage::InterfaceTaskManage task_manage_;
    std::unique_ptr<Core_TaskManage::DownloadTaskPool> pool_;
};

}  // namespace qv_test
