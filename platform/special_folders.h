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

// $HOME, else the home folder from the password database; empty when neither
// names one.
std::string home_folder();

// Where the user's downloads go: XDG_DOWNLOAD_DIR from the user-dirs.dirs
// file of the configuration folder (a leading $HOME expanded, a value that is
// the home folder itself meaning no download folder), else <home>/Downloads
// unless something that is no folder holds that name, else the home folder.
// Nothing is created. Empty when there is no home folder.
std::string download_folder();

}  // namespace platform
