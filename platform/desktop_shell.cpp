/*
 * Names the program that opens things, and asks the file manager to show a file by running a D-Bus
 * tool. For the latter the path is made absolute, encoded as a URI and wrapped in a list literal,
 * and only a result of 0 from run_process counts as success. Both program names are shared state
 * behind one mutex, so each use works on its own copy.
 */
#include "platform/desktop_shell.h"

#include "platform/process_spawn.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

namespace platform {
namespace {

std::mutex programs_lock;
std::string opener_program = "xdg-open";
std::string dbus_program = "gdbus";

// A copy taken under the lock, since tests swap the programs.
std::string program(const std::string* which) {
    std::lock_guard<std::mutex> lock(programs_lock);
    return *which;
}

}  // namespace

void set_desktop_programs(const std::string& opener, const std::string& dbus_tool) {
    std::lock_guard<std::mutex> lock(programs_lock);
    opener_program = opener.empty() ? "xdg-open" : opener;
    dbus_program = dbus_tool.empty() ? "gdbus" : dbus_tool;
}

std::string file_uri(const std::string& absolute_path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (const char ch : absolute_path) {
        // Where char is signed, a byte above 0x7F would be negative without the cast, and the
        // shift below would index outside the table.
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                           c == '~' || c == '/';
        if (plain) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            // High half first: a space (0x20) becomes %20, and the bytes C3 A9 become %C3%A9.
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string desktop_opener() { return program(&opener_program); }

bool file_manager_show_item(const std::string& file) {
    // The URI has no quote or backslash after encoding, so it is a valid
    // GVariant string literal as it stands.
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(file, ec).string();
    if (ec) return false;
    // ShowItems takes an array of URIs and a startup id, hence a list of one here and one more
    // argument after it.
    const std::string items = "['" + file_uri(absolute) + "']";
    // Rounded up to whole seconds: 3000 gives 3, and 2500 would too.
    const std::string seconds = std::to_string((file_manager_timeout_ms + 999) / 1000);
    const std::vector<std::string> argv = {program(&dbus_program),
                                           "call",
                                           "--session",
                                           "--timeout",
                                           seconds,
                                           "--dest",
                                           "org.freedesktop.FileManager1",
                                           "--object-path",
                                           "/org/freedesktop/FileManager1",
                                           "--method",
                                           "org.freedesktop.FileManager1.ShowItems",
                                           items,
                                           ""};
    return run_process(argv, file_manager_timeout_ms + 1000) == 0;
}

}  // namespace platform
