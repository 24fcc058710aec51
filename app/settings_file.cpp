#include "app/settings_file.h"

#include "core/common/file_system.h"
#include "core/common/path.h"

bool SettingsFile::load() {
    if (path_.empty()) return false;
    return InterfaceOption::load(path_);
}

bool SettingsFile::save() const {
    if (path_.empty()) return false;
    if (!Core_Common::make_directories(Core_Common::path_parent(path_))) return false;
    return InterfaceOption::save(path_, L"QuillmarVuru", true);
}

void SettingsFile::add_option(const wchar_t* key, const std::wstring& default_value) {
    register_option(key, default_value, L"", true);
}

void SettingsFile::add_option(const wchar_t* key, std::int64_t default_value) {
    register_option(key, default_value, L"", true);
}
