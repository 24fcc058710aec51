#pragma once
// The application's settings, kept in "settings.xml" of the settings folder
// from start-up to exit: the connection type, the download rate limit, the
// save folder offered for a new download and the peer-connection encryption
// mode. One instance at a time.
#include "app/settings_file.h"
#include "core/common/singleton.h"

class CtrlSettings : public SettingsFile, public Core_Common::Singleton<CtrlSettings> {
public:
    // 0 LAN, 1 ADSL.
    static constexpr const wchar_t* key_connection_type = L"ConnectionType";
    // Bytes per second; 0 = no limit.
    static constexpr const wchar_t* key_download_speed = L"DownloadSpeed";
    static constexpr const wchar_t* key_default_download_path = L"DefaultDownloadPath";
    // Message stream encryption of peer connections: 0 never, 1 accept it
    // and fall back to it, 2 prefer it, 3 require it. No window offers it;
    // it is read once when the core is configured.
    static constexpr const wchar_t* key_encryption = L"Encryption";
    static constexpr std::int64_t default_encryption = 1;

    // Registers the options with their defaults and computes the file path.
    CtrlSettings();

    // Deletes the existing instance and makes a new one (not loaded yet) the
    // instance.
    static CtrlSettings* create();
    // Deletes the instance, if any.
    static void destroy();
};
