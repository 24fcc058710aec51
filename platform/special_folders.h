#pragma once
// Folders the program asks the system for, as UTF-8 paths.
#include <string>

namespace platform {

// The running executable, from /proc/self/exe; empty when unreadable.
std::string executable_path();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config (the home
// folder from the password database when HOME is unset); created when
// missing. Empty when there is no home or it cannot be created.
std::string config_home();

}  // namespace platform
