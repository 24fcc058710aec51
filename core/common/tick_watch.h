#pragma once
// What the core ticks of the pumping thread did, while someone watches them
// (the debug switch, a test, a benchmark): each tick's length by the core's
// clock, the processor time its thread used, and whether the thread waited
// during it. The window must stay responsive at full download speed, so a
// tick should only compute: one that slept, waited for a lock or read a page
// from the disk gave its processor up of its own accord, which the kernel
// counts whatever the machine's load (being preempted is counted apart).
// The records keep the worst ticks with the slowest work in each; new
// records and every tick that waited go to the core's log. CoreHost owns one
// and drives it around each watched tick on the pumping thread.
#include "core/common/slowest_work.h"
#include "platform/context_switches.h"

#include <cstdint>
#include <map>
#include <string>

namespace Core_Common {

class TickWatch {
public:
    // One tick as measured.
    struct tick_record_t {
        std::int64_t wall_us = 0;  // its length by the installed clock (platform::monotonic_us)
        std::int64_t cpu_us = 0;   // the processor time its thread used
        std::int64_t waits = 0;    // the times its thread gave the processor up of its own accord
        std::string cause;         // " (slowest: NAME, N us)", or empty when no work was noted
    };
    struct tick_counts_t {
        std::uint64_t ticks = 0;          // ticks watched
        std::uint64_t waiting_ticks = 0;  // of these, the ticks that waited
        std::uint64_t waits = 0;          // their waits together
        std::uint64_t preemptions = 0;    // the times the scheduler took the processor away (the load, not us)
    };
    // The key of a waiting tick in which no work was noted: the wait was in
    // the pump's own queues.
    static constexpr const char* no_work_noted = "the pump itself";
    // Records shorter than this are not worth a log line.
    static constexpr std::int64_t log_floor_us = 10000;

    // Reads the thread's counts at a tick's start, and again at its end,
    // where the tick is counted, recorded and, when it waited or set a record
    // worth noting, logged. On the pumping thread only.
    void start();
    void finish(const slowest_work_t& slowest);

    const tick_counts_t& counts() const { return counts_; }
    // The longest tick by the clock, the busiest by processor time, the one
    // whose length most exceeded its processor time (waiting or preempted),
    // and the last that waited.
    const tick_record_t& longest() const { return longest_; }
    const tick_record_t& busiest() const { return busiest_; }
    const tick_record_t& widest_gap() const { return widest_gap_; }
    const tick_record_t& last_waiting() const { return last_waiting_; }
    // The ticks that waited by the label of their slowest work.
    const std::map<std::string, std::uint64_t>& waiting_causes() const { return waiting_causes_; }
    // "W us, C us on the CPU, N waits (slowest: NAME, N us)".
    static std::string describe(const tick_record_t& tick);
    // Starts the counts, the widest gap, the last waiting tick and the
    // causes over (the longest and busiest records are kept: the log says
    // "so far" of them).
    void reset();

private:
    // Sets a record; logs the line when the measure that set it is worth it.
    void note(tick_record_t& record, const tick_record_t& tick, std::int64_t measure, const std::string& line);

    platform::context_switches_t switches_started_;
    std::int64_t wall_started_ = 0;
    std::int64_t cpu_started_ = 0;
    tick_counts_t counts_;
    tick_record_t longest_;
    tick_record_t busiest_;
    tick_record_t widest_gap_;
    tick_record_t last_waiting_;
    std::map<std::string, std::uint64_t> waiting_causes_;
};

}  // namespace Core_Common
