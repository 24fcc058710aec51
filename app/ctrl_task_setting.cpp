/*
 * Holds one download's listening port and save folder, with the file's path derived from the info
 * hash; create and adopt both replace the single instance.
 */
#include "app/ctrl_task_setting.h"

#include "app/settings_folders.h"

CtrlTaskSetting::CtrlTaskSetting() {
    add_option(key_listen_port, std::int64_t{0});
    add_option(key_download_path, default_save_folder());
}

void CtrlTaskSetting::set_info_hash(const std::wstring& info_hash_text) {
    set_path(Core_Common::path_native_string(download_file_path(info_hash_text, L".xml")));
}

CtrlTaskSetting* CtrlTaskSetting::create() { return adopt(nullptr); }

CtrlTaskSetting* CtrlTaskSetting::adopt(std::unique_ptr<CtrlTaskSetting> settings) {
    destroy();
    if (!settings) settings = std::make_unique<CtrlTaskSetting>();
    // From here the singleton's raw pointer owns the object, and destroy deletes it.
    CtrlTaskSetting* instance = settings.release();
    set_instance(instance);
    return instance;
}

void CtrlTaskSetting::destroy() { delete instance(); }
