#pragma once
// Core-wide settings: written once by the module host before it creates the
// modules, only read afterwards (so not locked).
#include <atomic>
#include <string>

namespace Core_Common {

struct core_globals_t {
    std::wstring client_version;  // "1.9" in this program; empty until written
    std::wstring build_date;      // nothing writes it
    std::wstring language;        // "en_US"; compared with "zh_CN"
};

extern core_globals_t core_globals;

// The core's global debug switch: the core log's master switch and the
// remote panel's debug sections; the host turns it on in every run.
extern std::atomic<bool> core_debug_enabled;

}  // namespace Core_Common
