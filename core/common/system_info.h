#pragma once
// What the program asks the system about itself: the operating system, the
// user's language, memory, its own location, the application-data folder
// and the volume that holds a path.
#include "core/common/path.h"

#include <cstdint>
#include <string>

namespace Core_Common {

// The code get_os_info gives on Linux. Any code of 106 or more keeps the
// fast file allocation of the download files enabled.
constexpr std::int32_t os_id_linux = 301;

struct os_info_t {
    std::int32_t os_id = 0;
    std::wstring name;       // "Linux"
    std::wstring version;    // major "." minor "." build (build: low 16 bits)
    std::wstring full_name;  // name " (" version ")"
};

// All empty and 0 when the system refuses the query.
os_info_t get_os_info();

// The user's interface language as a short code ("zh_CN", "es", "pt_BR",
// "de", ...); empty for a language the table does not list.
std::string get_ui_language();

// The code for a Windows language id: the primary language (low 10 bits)
// picks the code; Chinese, Spanish and Portuguese also look at the
// sublanguage.
std::string language_code_from_id(std::uint16_t language_id);

// Byte counts, in this order.
struct memory_status_t {
    std::uint64_t total_physical = 0;
    std::uint64_t available_physical = 0;
    std::uint64_t total_page_file = 0;
    std::uint64_t available_page_file = 0;
    std::uint64_t total_virtual = 0;
    std::uint64_t available_virtual = 0;
};

memory_status_t get_memory_status();

// The running executable; empty when the system cannot say.
path_t get_module_path();
path_t get_module_folder();
// The user's configuration folder ($XDG_CONFIG_HOME, else ~/.config),
// created when missing; empty when that fails.
path_t get_app_data_folder();

struct volume_info_t {
    std::wstring volume_name;
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // available to this user
    std::uint32_t drive_type = 0;  // 2 removable, 3 fixed, 4 remote, 5 CD-ROM, 6 RAM disk
    std::uint32_t serial_number = 0;
    std::wstring file_system;
    // Equal on two paths of one file system (a rename between them can work).
    std::uint64_t device_id = 0;
};

// The volume of path, or of its nearest existing ancestor when path does not
// exist yet. out is reset first; false (errno set) when the volume cannot be
// read, the path is empty, or a missing path lies under a plain file.
bool get_volume_info(const path_t& path, volume_info_t& out);

}  // namespace Core_Common
