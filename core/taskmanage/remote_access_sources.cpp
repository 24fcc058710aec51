/*
 * Keeps a single plain pointer that is never deleted here: a later set replaces it, null
 * uninstalls.
 */
#include "core/taskmanage/remote_access_sources.h"

namespace Core_RemoteAccess {

namespace {
RemoteAccessSources* installed = nullptr;
}

RemoteAccessSources* remote_access_sources() { return installed; }
void set_remote_access_sources(RemoteAccessSources* sources) { installed = sources; }

}  // namespace Core_RemoteAccess
