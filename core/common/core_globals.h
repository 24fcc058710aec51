#pragma once
// Core-wide settings: written once by the module host before it creates the
// modules, only read afterwards (so not locked).
#include <atomic>
#include <cstdint>
#include <string>

namespace Core_RemoteAccess {
class InterfaceRemoteAccess_Callback;
}  // namespace Core_RemoteAccess

namespace Core_Common {

struct core_globals_t {
    std::wstring client_version;  // "1.9" in this program; empty until written
    std::wstring build_date;      // nothing writes it
    std::wstring language;        // "en_US"; compared with "zh_CN"

    // Sent in service requests and UDP datagrams; nothing sets them.
    std::uint8_t client_version_major = 0;
    std::uint8_t client_version_minor = 0;
    // The remote panel answers only while this is on (the debug mode).
    bool remote_panel_enabled = false;
    // The port the panel answers on; 0 = none (nothing sets it).
    std::uint16_t remote_access_port = 0;
    // The panel's Basic login; no page is served while either is empty.
    std::string panel_user;
    std::string panel_password;
    // The HTTP server takes request bodies (POST) only while this is on; the
    // remote panel opens and closes it while it runs, so it is atomic.
    std::atomic<bool> http_request_bodies_allowed{false};
    // Told of the panel's task changes; null unless a host registers one.
    Core_RemoteAccess::InterfaceRemoteAccess_Callback* remote_access_callback = nullptr;
};

extern core_globals_t core_globals;

// The core's global debug switch: the core log's master switch and the
// remote panel's debug sections; the host turns it on in every run.
extern std::atomic<bool> core_debug_enabled;

}  // namespace Core_Common
