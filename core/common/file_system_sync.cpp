#include "core/common/file_system_sync.h"

#include "core/common/owner_thread_waits.h"

#include <algorithm>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace Core_Common {

bool FileSystemSync::covers(const path_t& root, const path_t& relative) {
    std::string name;
    struct stat file {};
    if (folder_.hold_parent(root, relative, name) != 0 || folder_.look(name, file) != 0 || !S_ISREG(file.st_mode)) {
        return false;
    }
    const auto known = [](const std::vector<dev_t>& devices, dev_t device) {
        return std::find(devices.begin(), devices.end(), device) != devices.end();
    };
    if (known(synced_, file.st_dev)) return true;
    if (known(failed_, file.st_dev)) return false;
    // The folder's descriptor names the file system to sync: only a file on
    // that same file system is covered by it.
    struct stat folder {};
    if (::fstat(folder_.descriptor(), &folder) != 0 || folder.st_dev != file.st_dev) return false;
    note_blocking_call("FileSystemSync::covers");
    if (::syncfs(folder_.descriptor()) != 0) {
        failed_.push_back(file.st_dev);
        return false;
    }
    synced_.push_back(file.st_dev);
    return true;
}

}  // namespace Core_Common
