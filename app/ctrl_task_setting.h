#pragma once
// The settings of the one download, kept in a file of the "downloads"
// settings folder named after the torrent's info hash: the listening port
// and the save folder. Two downloads keep two files. One instance at a time.
#include "app/settings_file.h"
#include "core/common/singleton.h"

#include <memory>
#include <string>

class CtrlTaskSetting : public SettingsFile, public Core_Common::Singleton<CtrlTaskSetting> {
public:
    // 0 = none chosen yet.
    static constexpr const wchar_t* key_listen_port = L"ListenPort";
    static constexpr const wchar_t* key_download_path = L"DownloadPath";

    // Registers the options with their defaults; there is no file until
    // set_info_hash.
    CtrlTaskSetting();

    // Points the settings at the file of the download with this info hash
    // (40 hexadecimal digits, either case; the file name uses upper case).
    // Any other text leaves no file, so load and save do nothing.
    void set_info_hash(const std::wstring& info_hash_text);

    // Deletes the existing instance and makes a new one the instance.
    static CtrlTaskSetting* create();
    // Deletes the existing instance and makes `settings` (made and loaded
    // elsewhere, off the window's thread) the instance; a new one when null.
    static CtrlTaskSetting* adopt(std::unique_ptr<CtrlTaskSetting> settings);
    // Deletes the instance, if any.
    static void destroy();
};
