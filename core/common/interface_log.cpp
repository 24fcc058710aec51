/*
 * Owns the logger behind an atomic pointer and filters lines before they reach it. write tests the
 * debug switch first, then the level and category flags, and looks up the logger last.
 */
#include "core/common/interface_log.h"

#include "core/common/core_globals.h"

#include <atomic>

namespace Core_Common {
namespace {

std::atomic<core_logger_t*> g_logger{nullptr};

// Swaps first, then deletes the old logger, or nothing if it was null.
void replace_logger(core_logger_t* next) { delete g_logger.exchange(next); }

}  // namespace

void InterfaceLog::initialize() { replace_logger(new core_logger_t); }

void InterfaceLog::uninitialize() { replace_logger(nullptr); }

core_logger_t* InterfaceLog::logger() { return g_logger.load(); }

void InterfaceLog::write(const std::string& message, int category, int level) {
    if (!core_debug_enabled.load()) return;
    if (!log_level_enabled(level) || !log_category_enabled(category)) return;
    if (core_logger_t* logger = g_logger.load()) logger->emit(message, category, level);
}

}  // namespace Core_Common
