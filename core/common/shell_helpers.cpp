/*
 * Turns a request to open or run something into an argument vector, spawns it, and then either
 * waits for the process or leaves it to a background reaper. shell_open and open_folder_select
 * fill in a shell_execute_info_t and go through shell_execute. Marking files with their origin is
 * separate and starts no process.
 */
#include "core/common/shell_helpers.h"

#include "core/common/file_system.h"
#include "core/common/string_utils.h"
#include "platform/desktop_shell.h"
#include "platform/origin_mark.h"
#include "platform/process_spawn.h"

#include <unistd.h>

namespace Core_Common {
namespace {

std::string shell_text(const path_t& p) {
    return wide_to_system_name(path_for_shell(path_long_string(p)));
}

}  // namespace

std::vector<std::string> shell_command(const shell_execute_info_t& info) {
    const std::string file = shell_text(info.file);
    std::vector<std::string> argv;
    // Folders usually carry the execute bit too, so the regular-file test is what sends them to
    // the opener.
    if (is_regular_file(info.file) && ::access(file.c_str(), X_OK) == 0) {
        if (info.run_as_admin) argv.push_back("pkexec");
        argv.push_back(file);
        for (std::string& a : platform::split_command_line(wide_to_utf8(info.parameters)))
            argv.push_back(std::move(a));
    } else {
        argv = {platform::desktop_opener(), file};
    }
    return argv;
}

bool shell_execute(const shell_execute_info_t& info) {
    if (path_is_empty(info.file)) return false;
    const std::vector<std::string> argv = shell_command(info);
    const pid_t pid = platform::spawn_process(
        argv, path_is_empty(info.directory) ? std::string() : shell_text(info.directory));
    if (pid < 0) return false;
    if (!info.wait) {
        // An ended child stays a zombie until it is reaped, so this is needed even without a
        // callback. info.ended is used only here; a waiting call does not run it.
        platform::reap_in_background(pid, info.ended);
        return true;
    }
    int exit_code = 0;
    // The exit code is not looked at: a program that ends with status 1 within the time still
    // counts as success.
    return platform::wait_process(pid, info.wait_ms, exit_code) == platform::wait_result_enum::exited;
}

bool shell_open(const path_t& file, const std::wstring& parameters) {
    shell_execute_info_t info;
    info.file = file;
    info.parameters = parameters;
    return shell_execute(info);
}

bool open_folder_select(const path_t& folder, const path_t& file, bool select, std::function<void()> opener_failed) {
    if (!is_directory(folder)) return false;
    const path_t item = path_join(folder, file);
    // When the file manager shows the item, no opener is started and opener_failed is never
    // called.
    if (select && is_regular_file(item) && platform::file_manager_show_item(shell_text(item)))
        return true;
    shell_execute_info_t info;
    info.file = folder;
    // Without a callback, ended stays empty; wrapping an empty std::function would throw when it
    // is called.
    if (opener_failed)
        info.ended = [opener_failed = std::move(opener_failed)](int exit_code) {
            if (exit_code != 0) opener_failed();
        };
    return shell_execute(info);
}

bool mark_downloaded_file(const std::wstring& source, const std::vector<path_t>& files) {
    const std::string url = wide_to_utf8(source);
    bool all = true;
    for (const path_t& f : files)
        if (!platform::mark_origin_url(path_to_system(f), url)) all = false;
    // Also true for an empty list.
    return all;
}

}  // namespace Core_Common
