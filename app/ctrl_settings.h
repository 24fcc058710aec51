#pragma once
// The application's settings, kept in "settings.xml" of the settings folder
// from start-up to exit: the connection type, the download rate limit and
// the save folder offered for a new download. One instance at a time.
#include "app/settings_file.h"
#include "core/common/singleton.h"

class CtrlSettings : public SettingsFile, public Core_Common::Singleton<CtrlSettings> {
public:
    // 0 LAN, 1 ADSL.
    static constexpr const wchar_t* key_connection_type = L"ConnectionType";
    // Bytes per second; 0 = no limit.
    static constexpr const wchar_t* key_download_speed = L"DownloadSpeed";
    static constexpr const wchar_t* key_default_download_path = L"DefaultDownloadPath";

    // Registers the options with their defaults and computes the file path.
    CtrlSettings();

    // Deletes the existing instance and makes a new one (not loaded yet) the
    // instance.
    static CtrlSettings* create();
    // Deletes the instance, if any.
    static void destroy();
};
