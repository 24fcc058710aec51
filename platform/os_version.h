#pragma once
// The running kernel's name and version, from uname(2).
#include <string>

namespace platform {

struct os_release_t {
    std::string system;  // "Linux"
    unsigned major = 0;
    unsigned minor = 0;
    unsigned build = 0;  // the patch level
};

// False when uname fails.
bool read_os_release(os_release_t& out);

// "6.1.0-18-amd64" -> 6, 1, 0. Missing parts stay 0; false when the text
// does not start with a number.
bool parse_kernel_release(const std::string& release, unsigned& major, unsigned& minor,
                          unsigned& build);

}  // namespace platform
