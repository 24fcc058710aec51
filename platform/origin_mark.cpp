/*
 * Stores the url's bytes without a terminating zero, replacing any value the attribute already
 * had.
 */
#include "platform/origin_mark.h"

#include <sys/xattr.h>

#include <cerrno>

namespace platform {

bool mark_origin_url(const std::string& file, const std::string& url) {
    if (::setxattr(file.c_str(), "user.xdg.origin.url", url.data(), url.size(), 0) == 0) return true;
    return errno == ENOTSUP;
}

}  // namespace platform
