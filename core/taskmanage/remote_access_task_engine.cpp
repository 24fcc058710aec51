/*
 * Cross-casts the wrapper's engine to the panel's interface; a null engine stays null, as
 * dynamic_cast defines.
 */
#include "core/taskmanage/remote_access_task_engine.h"

#include "core/bittorrent/bittorrent_task_wrapper.h"

namespace Core_RemoteAccess {

RemoteAccessTaskEngine* remote_access_engine(const Core_BitTorrent::BitTorrentTaskWrapper& task) {
    return dynamic_cast<RemoteAccessTaskEngine*>(task.engine());
}

}  // namespace Core_RemoteAccess
