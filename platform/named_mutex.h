#pragma once
// A process-wide name that one process at a time can hold: an exclusive
// flock on a file named after it in $XDG_RUNTIME_DIR (else /tmp). The kernel
// releases it when the holder ends, however it ends.
#include <string>

namespace platform {

class NamedMutex {
public:
    // Takes the name when no other process holds it. The name must be a
    // plain file name (no '/').
    explicit NamedMutex(const std::string& name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // True when another process (or another NamedMutex of this process)
    // holds the name, as a named mutex that "already existed". A lock file
    // that cannot be made at all (a bad name, a folder without rights) is
    // not taken for another holder.
    bool already_held() const { return held_elsewhere_; }

    // The lock file of a name.
    static std::string lock_path(const std::string& name);

private:
    int fd_ = -1;
    bool held_elsewhere_ = false;
};

}  // namespace platform
