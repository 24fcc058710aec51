#pragma once
// Handing work to the desktop: starting programs and documents, showing a
// file in its folder, and marking downloaded files with their source.
// Programs are started with argument vectors, never through a shell, so no
// name or link text can smuggle in a command.
#include "core/common/path.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Core_Common {

struct shell_execute_info_t {
    path_t file;              // program, document, folder or URL
    std::wstring parameters;  // a program's command line: blanks separate, "..." groups
    path_t directory;         // working folder; empty: the current one
    bool show = true;         // (the desktop decides how windows appear)
    bool run_as_admin = false;
    bool wait = false;
    std::uint32_t wait_ms = 0;  // 0: wait without limit
    bool allow_foreground = false;  // (no permission is needed on the desktop)
    // Not waiting: gets the program's exit code once it ends, on another
    // thread.
    std::function<void(int exit_code)> ended;
};

// The argument vector shell_execute starts: an executable file with its
// parameters (behind "pkexec" when run_as_admin); anything else (document,
// folder, URL) goes to the desktop's opener, which takes no parameters.
std::vector<std::string> shell_command(const shell_execute_info_t& info);

// False when the program cannot be started, or, when waiting, when the wait
// timed out or failed.
bool shell_execute(const shell_execute_info_t& info);
bool shell_open(const path_t& file, const std::wstring& parameters);

// Shows folder in the file manager with file selected (the FileManager1
// D-Bus service); when select is off, the file is not a regular file or
// the service does not answer, opens the folder itself with the desktop's
// opener. False when folder is no directory or the opener cannot be
// started; when the opener started but ends with a failure status (no
// program for folders), `opener_failed` is called on another thread.
bool open_folder_select(const path_t& folder, const path_t& file, bool select = true,
                        std::function<void()> opener_failed = nullptr);

// Records source as the origin of each file ("user.xdg.origin.url"); a file
// system without extended attributes counts as done. True when every file
// succeeded; a failing file does not stop the others.
bool mark_downloaded_file(const std::wstring& source, const std::vector<path_t>& files);

}  // namespace Core_Common
