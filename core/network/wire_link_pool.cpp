/*
 * Holds the outgoing links that wait for a connect and starts them one at a time, from the caller
 * of queue or from the repeating timer. One mutex guards the FIFO and the time of the last start.
 * It is released before a link is started, closed or deleted, so work done there can enter the
 * pool again without locking a non-recursive mutex twice. A link that has left the FIFO is out of
 * the scheduler's hands.
 */
#include "core/network/wire_link_pool.h"

#include "core/common/fatal_error.h"
#include "core/network/wire_counters.h"
#include "core/network/wire_identifiers.h"
#include "core/network/wire_link_layer.h"
#include "core/network/wire_protocol_table.h"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <ostream>

namespace Core_Wire {

WireLinkPool::~WireLinkPool() {
    std::vector<WireLinkLayer*> left;
    {
        std::lock_guard<std::mutex> guard(lock_);
        left.swap(fifo_);
    }
    for (WireLinkLayer* link : left) delete link;
}

bool WireLinkPool::queue(WireLinkLayer* link, bool urgent) {
    link->set_pending();
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (urgent) {
            // Two urgent links start in the reverse of their queueing order: A and then B leave B
            // in front.
            fifo_.insert(fifo_.begin(), link);
        } else {
            fifo_.push_back(link);
        }
    }
    // Reported before the attempt, because try_start may report the start of this very link.
    if (WireCounters* counters = WireCounters::instance()) counters->on_queued();
    const bool started = try_start();
    arm_timer_while_waiting();
    return started;
}

bool WireLinkPool::try_start() {
    WireCounters* counters = WireCounters::instance();
    if (counters && !counters->half_open_allows()) return false;
    // Without the socket layer nothing can start; the links wait for it.
    if (!socket_func()) return false;
    WireLinkLayer* link = nullptr;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The gate check, the removal and the reset of last_start_ share one hold of the lock, so
        // two attempts at once cannot both pass on the same elapsed time.
        if (counters && !counters->gate_allows(last_start_.elapsed_milliseconds())) return false;
        if (fifo_.empty()) return false;
        link = fifo_.front();
        fifo_.erase(fifo_.begin());
        last_start_.reset();
        if (counters) counters->on_pending_started();
    }
    link->start_connect();
    return true;
}

void WireLinkPool::remove_pending(WireLinkLayer* link) {
    std::lock_guard<std::mutex> guard(lock_);
    fifo_.erase(std::remove(fifo_.begin(), fifo_.end(), link), fifo_.end());
}

void WireLinkPool::drop_all() {
    std::vector<WireLinkLayer*> dropped;
    {
        std::lock_guard<std::mutex> guard(lock_);
        dropped.swap(fifo_);
    }
    // The whole batch is checked before the first link is closed.
    for (WireLinkLayer* link : dropped)
        if (!link->is_pending()) Core_Common::crash(4, static_cast<std::int64_t>(link->handle()));
    // Each close counts the link out of the connecting and pending counters.
    for (WireLinkLayer* link : dropped) link->closed_event(boost::system::error_code());
}

void WireLinkPool::start_timer() {
    timer_enabled_ = true;
    arm_timer_while_waiting();
}

void WireLinkPool::stop_timer() {
    timer_enabled_ = false;
    timer_.cancel();
}

void WireLinkPool::arm_timer_while_waiting() {
    // Called after each attempt in queue, so a link that started at once arms nothing.
    if (!timer_enabled_ || timer_.is_armed() || pending_count() == 0) return;
    timer_.set_timer(timer_period_ms, true, timer_name, [this] {
        try_start();
        // With nothing left to start the attempts would find nothing: the
        // next queued link arms the timer again.
        if (pending_count() == 0) timer_.cancel();
    });
}

std::size_t WireLinkPool::pending_count() {
    std::lock_guard<std::mutex> guard(lock_);
    return fifo_.size();
}

void WireLinkPool::write_pending_callers(std::ostream& out) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < fifo_.size();) {
        const std::uint8_t caller = fifo_[i]->caller();
        std::size_t run = 0;
        while (i < fifo_.size() && fifo_[i]->caller() == caller) {
            ++run;
            ++i;
        }
        out << "    " << tcp_caller_name(caller) << " = " << run << "\n";
    }
}

}  // namespace Core_Wire
