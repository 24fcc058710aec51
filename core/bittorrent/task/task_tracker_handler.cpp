/*
 * Writes tracker tiers as one text: {a, b} and {c} become "a;|b;c;", while an empty tier leaves no
 * trace.
 */
#include "core/bittorrent/task/task_tracker_handler.h"


namespace Core_BitTorrent {

std::string TaskTrackerHandler::tiers_to_text(const tracker_tiers_t& tiers) {
    std::string text;
    for (const auto& tier : tiers) {
        for (std::size_t i = 0; i < tier.size(); ++i) {
            if (i > 0) text += '|';
            text += tier[i];
            text += ';';
        }
    }
    return text;
}

}  // namespace Core_BitTorrent
