#pragma once
// Handing documents, links and folders to the desktop: xdg-open for opening,
// the freedesktop FileManager1 D-Bus service for showing a file selected in
// its folder. Programs are started with argument vectors, never a shell.
#include <cstdint>
#include <string>

namespace platform {

// The program that opens a file, folder or URL with the desktop's choice of
// application; it takes the target as its one argument.
std::string desktop_opener();

// Asks the file manager over D-Bus to show file selected in its folder.
// True only when the call was answered without error.
bool file_manager_show_item(const std::string& file);

// "file://" URI of an absolute path, every byte outside the unreserved set
// and "/" percent-encoded.
std::string file_uri(const std::string& absolute_path);

// The programs used above ("xdg-open" and "gdbus"); tests put recording
// stand-ins in their place. Empty texts restore the defaults.
void set_desktop_programs(const std::string& opener, const std::string& dbus_tool);

// Longest wait for the file manager's answer.
constexpr std::uint32_t file_manager_timeout_ms = 3000;

}  // namespace platform
