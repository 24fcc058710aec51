#include "platform/special_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace platform {

std::string executable_path() {
    std::vector<char> buffer(4096);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

namespace {

// The configuration folder as the XDG rules name it, not created.
std::string config_home_path() {
    // The XDG rules ignore a relative value.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
    const std::string home = home_folder();
    return home.empty() ? std::string() : home + "/.config";
}

// The value of XDG_DOWNLOAD_DIR in a user-dirs.dirs file (shell assignments of
// a double-quoted "$HOME/..." or "/..." path, the last one counting), with
// $HOME expanded and backslash escapes undone; empty when the file names none
// that is usable.
std::string user_dirs_download(const std::string& file, const std::string& home) {
    std::ifstream in(file);
    const std::string key = "XDG_DOWNLOAD_DIR=\"";
    std::string found;
    for (std::string line; std::getline(in, line);) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        std::string value;
        bool closed = false;
        for (std::size_t i = start + key.size(); i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (line[i] == '"') {
                closed = true;
                break;
            } else {
                value += line[i];
            }
        }
        if (!closed) continue;
        if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
            if (home.empty()) continue;
            value = home + value.substr(5);
        } else if (value.empty() || value[0] != '/') {
            continue;
        }
        found = value;
    }
    while (found.size() > 1 && found.back() == '/') found.pop_back();
    return found;
}

}  // namespace

std::string home_folder() {
    if (const char* env = std::getenv("HOME"); env && *env) return env;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string config_home() {
    const std::string folder = config_home_path();
    if (folder.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) return {};
    return folder;
}

std::string download_folder() {
    std::string home = home_folder();
    if (home.empty()) return {};
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    const std::string config = config_home_path();
    if (!config.empty()) {
        const std::string chosen = user_dirs_download(config + "/user-dirs.dirs", home);
        // "$HOME/", the file's way of saying there is no download folder,
        // comes back as the home folder itself.
        if (!chosen.empty()) return chosen;
    }
    const std::string downloads = home + "/Downloads";
    std::error_code ec;
    const auto status = std::filesystem::status(downloads, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_directory(status)) return home;
    return downloads;
}

}  // namespace platform
