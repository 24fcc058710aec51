/*
 * Measures a core tick as the difference between readings taken in start and in finish: clock
 * time, processor time and context switches. finish adds to the counts, passes each beaten record
 * to note, and logs every tick that waited. Each finish needs its own start before it on the same
 * thread, as the processor time and the switches belong to the calling thread.
 */
#include "core/common/tick_watch.h"

#include "core/common/core_logger.h"
#include "core/common/interface_log.h"
#include "platform/clock.h"

#include <algorithm>

namespace Core_Common {

void TickWatch::start() {
    // The switches are read first and last, so that the clock readings are
    // inside what they count.
    switches_started_ = platform::thread_context_switches();
    wall_started_ = platform::monotonic_us();
    cpu_started_ = platform::thread_cpu_us();
}

void TickWatch::finish(const slowest_work_t& slowest) {
    // Read first here and last in start, so the processor time is measured inside the clock
    // interval.
    const std::int64_t cpu = platform::thread_cpu_us() - cpu_started_;
    // A source's tick count wraps; a tick across the wrap counts as none.
    const std::int64_t wall = std::max<std::int64_t>(0, platform::monotonic_us() - wall_started_);
    const platform::context_switches_t switches = platform::thread_context_switches();
    const std::int64_t waits = switches.voluntary - switches_started_.voluntary;
    ++counts_.ticks;
    counts_.preemptions += static_cast<std::uint64_t>(switches.involuntary - switches_started_.involuntary);
    // The comparisons are strict, so a tie keeps the older record.
    const bool longer = wall > longest_.wall_us;
    const bool busier = cpu > busiest_.cpu_us;
    // A tick of 12000 us with 3000 us on the CPU has a gap of 9000 and beats a record of 8000 and
    // 2000, whose gap is 6000.
    const bool wider = wall - cpu > widest_gap_.wall_us - widest_gap_.cpu_us;
    // An ordinary tick leaves here, before any string is built; its preemptions are already
    // counted.
    if (!longer && !busier && !wider && waits == 0) return;
    // The longest single piece of work in the tick, by its own duration.
    const tick_record_t tick{
        wall, cpu, waits,
        slowest.name ? " (slowest: " + std::string(slowest.name) + ", " + std::to_string(slowest.us) + " us)" : ""};
    if (busier) note(busiest_, tick, cpu, "busiest core tick so far: " + std::to_string(cpu) + " us on the CPU" + tick.cause);
    if (longer) note(longest_, tick, wall, "longest core tick so far: " + std::to_string(wall) + " us" + tick.cause);
    if (wider) {
        note(widest_gap_, tick, wall - cpu,
             "widest gap between a core tick's length and its processor time so far: " + describe(tick));
    }
    if (waits == 0) return;
    ++counts_.waiting_ticks;
    counts_.waits += static_cast<std::uint64_t>(waits);
    // Adds one per tick, however many times the tick waited; the number of waits goes into
    // counts_.waits.
    ++waiting_causes_[slowest.name ? slowest.name : no_work_noted];
    last_waiting_ = tick;
    InterfaceLog::write("core tick waited: " + describe(tick), log_core, log_level_debug);
}

void TickWatch::note(tick_record_t& record, const tick_record_t& tick, std::int64_t measure,
                     const std::string& line) {
    // The record changes whatever its size; the floor limits only the log. A new longest tick of
    // 4000 us is kept silently, one of 12000 us is also logged.
    record = tick;
    if (measure >= log_floor_us) InterfaceLog::write(line, log_core, log_level_debug);
}

std::string TickWatch::describe(const tick_record_t& tick) {
    return std::to_string(tick.wall_us) + " us, " + std::to_string(tick.cpu_us) + " us on the CPU, " +
           std::to_string(tick.waits) + (tick.waits == 1 ? " wait" : " waits") + tick.cause;
}

void TickWatch::reset() {
    counts_ = tick_counts_t();
    widest_gap_ = tick_record_t();
    last_waiting_ = tick_record_t();
    waiting_causes_.clear();
}

}  // namespace Core_Common
