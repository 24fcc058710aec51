/*
 * Holds the single definitions of the shared settings and debug switch.
 */
#include "core/common/core_globals.h"

namespace Core_Common {

core_globals_t core_globals;
std::atomic<bool> core_debug_enabled{false};

}  // namespace Core_Common
