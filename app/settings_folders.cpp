/*
 * Builds the settings paths as a chain, each from the one before, and passes an empty path on as
 * empty, so callers test for that before using the disk; the default save folder is worked out
 * separately.
 */
#include "app/settings_folders.h"

#include "core/common/byte_values.h"
#include "core/common/string_utils.h"
#include "core/common/system_info.h"
#include "platform/special_folders.h"

using Core_Common::path_t;

path_t settings_folder() {
    const path_t app_data = Core_Common::get_app_data_folder();
    if (Core_Common::path_is_empty(app_data)) return {};
    return Core_Common::path_join_cstr(app_data, L"QuillmarVuru");
}

path_t downloads_folder() {
    const path_t folder = settings_folder();
    if (Core_Common::path_is_empty(folder)) return {};
    return Core_Common::path_join_cstr(folder, L"downloads");
}

path_t download_file_path(const std::wstring& info_hash_text, const wchar_t* suffix) {
    Core_Common::sha1_hash_t hash;
    if (!Core_Common::hex_to_hash20(Core_Common::wide_to_utf8(info_hash_text), hash.data())) return {};
    const path_t folder = downloads_folder();
    if (Core_Common::path_is_empty(folder)) return {};
    // The name comes from the decoded bytes, not from the given text: "ab12..." and "AB12..." both
    // give "AB12...", one file even where file names are case-sensitive.
    return Core_Common::path_join(folder, Core_Common::utf8_to_wide(hash.to_hex(true)) + suffix);
}

std::wstring default_save_folder() {
    if (const std::string downloads = platform::download_folder(); !downloads.empty())
        return Core_Common::path_native_string(Core_Common::path_from_system(downloads));
    return Core_Common::path_native_string(Core_Common::path_join_cstr(Core_Common::get_module_folder(), L"save"));
}
