#pragma once
// What a test says when watched core ticks waited: how many of how many,
// the work each waiting tick was busy with, and the last one in full.
#include "core/common/tick_watch.h"

#include <string>

namespace qv_test {

inline std::string waiting_ticks_report(const Core_Common::TickWatch& watch) {
    const Core_Common::TickWatch::tick_counts_t& counts = watch.counts();
    std::string out = std::to_string(counts.waiting_ticks) + " of " + std::to_string(counts.ticks) +
                      " ticks waited (" + std::to_string(counts.waits) + " waits):";
    for (const auto& [cause, ticks] : watch.waiting_causes()) out += " " + cause + " x" + std::to_string(ticks) + ";";
    if (counts.waiting_ticks > 0) out += " the last: " + Core_Common::TickWatch::describe(watch.last_waiting());
    return out;
}

}  // namespace qv_test
