#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string NamedMutex::lock_path(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = runtime && runtime[0] == '/' ? runtime : "/tmp";
    return folder + "/" + name + ".lock";
}

NamedMutex::NamedMutex(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return;
    // O_NOFOLLOW: a link planted under the name in a shared folder is not followed.
    const int fd = ::open(lock_path(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    // Each open file description locks on its own, so a second holder in
    // this process is refused like one in another process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        held_elsewhere_ = errno == EWOULDBLOCK;
        ::close(fd);
        return;
    }
    fd_ = fd;
}

NamedMutex::~NamedMutex() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace platform
