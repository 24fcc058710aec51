/*
 * Turns the release text uname reports into three numbers, reading left to right until the dotted
 * digits break off.
 */
#include "platform/os_version.h"

#include <sys/utsname.h>

#include <cctype>

namespace platform {

bool parse_kernel_release(const std::string& release, unsigned& major, unsigned& minor,
                          unsigned& build) {
    unsigned* parts[3] = {&major, &minor, &build};
    // Cleared first, so parts the text lacks read 0, not the caller's old values.
    for (unsigned* p : parts) *p = 0;
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) {
            return part > 0;
        }
        unsigned value = 0;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
            value = value * 10 + static_cast<unsigned>(release[i] - '0');
            ++i;
        }
        *parts[part] = value;
        // In "6.1-rc2" the dash after 1 stops the parse here, leaving build 0.
        if (i >= release.size() || release[i] != '.') return true;
        ++i;
    }
    return true;
}

bool read_os_release(os_release_t& out) {
    utsname info{};
    if (uname(&info) != 0) return false;
    out.system = info.sysname;
    parse_kernel_release(info.release, out.major, out.minor, out.build);
    return true;
}

}  // namespace platform
