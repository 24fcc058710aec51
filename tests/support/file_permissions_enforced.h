#pragma once
// Holds the calling thread, and every thread it starts meanwhile, to file
// permissions even when the tests run as root: the rights to pass over them
// leave the thread's effective set. They stay permitted, so the end of the
// scope takes them back. For other users permissions hold anyway.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace qv_test {

class FilePermissionsEnforced {
public:
    FilePermissionsEnforced() {
        if (!read(saved_)) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            reduced[cap / 32].effective &= ~(std::uint32_t(1) << (cap % 32));
        }
        active_ = write(reduced);
    }
    ~FilePermissionsEnforced() {
        if (active_) write(saved_);
    }
    FilePermissionsEnforced(const FilePermissionsEnforced&) = delete;
    FilePermissionsEnforced& operator=(const FilePermissionsEnforced&) = delete;

    // False when the thread's rights could not be changed (then root still
    // passes over permissions).
    bool enforced() const { return active_ || ::geteuid() != 0; }

private:
    static bool read(__user_cap_data_struct (&data)[2]) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capget, &header, data) == 0;
    }
    static bool write(__user_cap_data_struct (&data)[2]) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return ::syscall(SYS_capset, &header, data) == 0;
    }

    __user_cap_data_struct saved_[2] = {};
    bool active_ = false;
};

}  // namespace qv_test
