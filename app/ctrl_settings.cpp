/*
 * Registers each option with its default and points the settings at their file; nothing is read
 * from it here.
 */
#include "app/ctrl_settings.h"

#include "app/settings_folders.h"

CtrlSettings::CtrlSettings() {
    add_option(key_connection_type, std::int64_t{0});
    add_option(key_download_speed, std::int64_t{0});
    add_option(key_default_download_path, default_save_folder());
    add_option(key_encryption, default_encryption);
    const Core_Common::path_t folder = settings_folder();
    // Without a settings folder no path is set, and the options keep the defaults registered
    // above.
    if (!Core_Common::path_is_empty(folder))
        set_path(Core_Common::path_native_string(Core_Common::path_join_cstr(folder, L"settings.xml")));
}

CtrlSettings* CtrlSettings::create() {
    destroy();
    auto* settings = new CtrlSettings();
    set_instance(settings);
    return settings;
}

void CtrlSettings::destroy() { delete instance(); }
