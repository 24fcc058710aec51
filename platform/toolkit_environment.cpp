/*
 * Copies toolkit_settings into the process environment, keeping variables already set, even empty
 * ones.
 */
#include "platform/toolkit_environment.h"

#include <cstdlib>

namespace platform {

void prepare_toolkit_environment() {
    for (const toolkit_setting_t& setting : toolkit_settings) setenv(setting.name, setting.value, 0);
}

}  // namespace platform
