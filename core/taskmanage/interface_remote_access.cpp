#include "core/taskmanage/interface_remote_access.h"

#include "core/taskmanage/remote_access_core_sources.h"
#include "core/taskmanage/remote_access_http.h"

namespace Core_RemoteAccess {

namespace {
// Plain pointers: working objects live from initialise (start) to
// uninitialise (stop) only, never until the exit-time destructors.
std::wstring* g_torrent_folder = nullptr;
RemoteAccessHTTP* handler = nullptr;
RemoteAccessCoreSources core_sources;
}  // namespace

InterfaceRemoteAccess::~InterfaceRemoteAccess() = default;

void InterfaceRemoteAccess::initialize() {
    delete g_torrent_folder;
    g_torrent_folder = new std::wstring();
}

void InterfaceRemoteAccess::start() {
    if (handler == nullptr) handler = new RemoteAccessHTTP();
    // A host that installed figures of its own keeps them.
    if (remote_access_sources() == nullptr) set_remote_access_sources(&core_sources);
}

void InterfaceRemoteAccess::stop() {
    delete handler;
    handler = nullptr;
    if (remote_access_sources() == &core_sources) set_remote_access_sources(nullptr);
}

void InterfaceRemoteAccess::uninitialize() {
    delete g_torrent_folder;
    g_torrent_folder = nullptr;
}

std::wstring* torrent_folder_setting() { return g_torrent_folder; }

}  // namespace Core_RemoteAccess
