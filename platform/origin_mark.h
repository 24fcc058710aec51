#pragma once
// Marks a downloaded file with the address it came from, as the
// "user.xdg.origin.url" extended attribute that file managers show.
#include <string>

namespace platform {

// True when the attribute was written, or when the file system does not
// take extended attributes (nothing to record there); false otherwise.
bool mark_origin_url(const std::string& file, const std::string& url);

}  // namespace platform
