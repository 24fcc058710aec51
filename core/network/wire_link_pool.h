#pragma once
// The connection scheduler: outgoing links wait in a FIFO until a start
// attempt hands the front one to the socket layer. One attempt runs with
// every wire_connect and one with every tick of the repeating 200 ms timer
// "TCP connect pending" on the core's timer queue; each starts at most one
// connect, held back by the half-open limit and the connect gate. The timer
// runs only while links wait (an attempt on an empty FIFO does nothing), so
// an idle program is not woken five times a second for it.
#include "core/common/singleton.h"
#include "core/common/timer_queue.h"
#include "core/common/timestamp.h"

#include <boost/noncopyable.hpp>

#include <cstddef>
#include <iosfwd>
#include <mutex>
#include <vector>

namespace Core_Wire {

class WireLinkLayer;

class WireLinkPool : public Core_Common::Singleton<WireLinkPool>, private boost::noncopyable {
public:
    static constexpr std::uint32_t timer_period_ms = 200;
    static constexpr const char* timer_name = "TCP connect pending";

    WireLinkPool() = default;
    // Links still waiting are destroyed without callbacks.
    ~WireLinkPool();

    // Marks the link pending and queues it (at the front when urgent), then
    // makes one start attempt; true when a connect was started.
    bool queue(WireLinkLayer* link, bool urgent);
    // One start attempt; true when a connect was started.
    bool try_start();
    // Takes the link out of the FIFO (nothing when it is not there).
    void remove_pending(WireLinkLayer* link);
    // Finishes every waiting link: its owner receives on_close with error 0.
    void drop_all();

    // The repeating timer, core's thread: started, it runs while links wait.
    void start_timer();
    void stop_timer();

    std::size_t pending_count();
    // One line per run of consecutive waiting links of the same caller, in
    // FIFO order: four blanks, the caller's name, " = " and the run's length.
    void write_pending_callers(std::ostream& out);

private:
    void arm_timer_while_waiting();

    bool timer_enabled_ = false;
    std::mutex lock_;
    Core_Common::timestamp_auto last_start_;
    Core_Common::timer_handle timer_;
    std::vector<WireLinkLayer*> fifo_;
};

}  // namespace Core_Wire
