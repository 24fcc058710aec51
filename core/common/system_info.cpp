/*
 * Asks the platform layer for facts about the system and turns its replies into the core's own
 * types: narrow strings become wide ones, system paths become path_t, and records are copied field
 * by field. No answer is kept here, so each call queries again and the functions may be called in
 * any order. Only the volume query reports failure through errno.
 */
#include "core/common/system_info.h"

#include "core/common/owner_thread_waits.h"
#include "core/common/string_utils.h"
#include "platform/memory_info.h"
#include "platform/os_version.h"
#include "platform/special_folders.h"
#include "platform/user_language.h"
#include "platform/volume_query.h"

#include <cerrno>

namespace Core_Common {

os_info_t get_os_info() {
    os_info_t info;
    platform::os_release_t release;
    if (!platform::read_os_release(release)) return info;
    info.os_id = os_id_linux;
    info.name = utf8_to_wide(release.system);
    // Only the low 16 bits of the build are shown: a build of 70000 appears as 4464.
    info.version = to_wstring(release.major) + L"." + to_wstring(release.minor) + L"." +
                   to_wstring(release.build & 0xFFFFu);
    info.full_name = info.name + L" (" + info.version + L")";
    return info;
}

std::string language_code_from_id(std::uint16_t language_id) {
    // The id holds the primary language in its low 10 bits and the sublanguage in the 6 bits
    // above. 0x0804 splits into primary 4 and sublanguage 2, which gives zh_CN; 0x0416 splits into
    // 22 and 1, which gives pt_BR.
    const unsigned primary = language_id & 0x3FFu;
    const unsigned sub = language_id >> 10;
    switch (primary) {
        case 4:
            switch (sub) {
                case 1: return "zh_TW";
                case 2: return "zh_CN";
                case 3: return "zh_HK";
                case 4: return "zh_SG";
                case 5: return "zh_MO";
                default: return "zh";
            }
        // The sublanguage is compared in place, without the shift: 0x2C00 is 11 << 10, so 0x2C0A
        // gives es_AR.
        case 10: return (language_id & ~0x3FFu) == 0x2C00u ? "es_AR" : "es";
        case 22: return sub == 1 ? "pt_BR" : "pt";
        default: {
            const char* code = platform::primary_language_code(primary);
            // A null code must not reach std::string, whose constructor needs a valid pointer.
            return code ? code : "";
        }
    }
}

std::string get_ui_language() { return language_code_from_id(platform::user_language_id()); }

memory_status_t get_memory_status() {
    platform::memory_info_t m;
    platform::read_memory_info(m);
    memory_status_t out;
    out.total_physical = m.total_physical;
    out.available_physical = m.available_physical;
    out.total_page_file = m.total_swap;
    out.available_page_file = m.available_swap;
    out.total_virtual = m.total_virtual;
    out.available_virtual = m.available_virtual;
    return out;
}

path_t get_module_path() { return path_from_system(platform::executable_path()); }

path_t get_module_folder() { return path_parent(get_module_path()); }

path_t get_app_data_folder() { return path_from_system(platform::config_home()); }

bool get_volume_info(const path_t& path, volume_info_t& out) {
    out = volume_info_t{};
    note_blocking_call("get_volume_info");
    platform::volume_stat_t stat;
    // Cleared so that a value left by some earlier call cannot pass for the reason of this
    // failure. If the query fails without setting errno, ENOENT fills in, so a false return comes
    // with a nonzero errno.
    errno = 0;
    if (!platform::query_volume(path_to_system(path), stat)) {
        if (errno == 0) errno = ENOENT;
        return false;
    }
    out.volume_name = system_name_to_wide(stat.label);
    out.total_bytes = stat.total_bytes;
    out.free_bytes = stat.free_bytes;
    out.drive_type = stat.drive_type;
    out.serial_number = stat.serial_number;
    out.device_id = stat.device_id;
    out.file_system = utf8_to_wide(stat.file_system);
    return true;
}

}  // namespace Core_Common
