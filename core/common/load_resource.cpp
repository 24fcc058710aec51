/*
 * Looks a resource up into a local string and swaps it out only on success; a numeric id is looked
 * up as its decimal text, 144 as "144".
 */
#include "core/common/load_resource.h"

#include "platform/resources.h"

namespace Core_Common {

bool load_resource(const char* module, const std::string& name, const std::string& type, std::string& out) {
    std::string bytes;
    if (!platform::find_resource(module ? module : "", type, name, bytes) || bytes.empty()) return false;
    out.swap(bytes);
    return true;
}

bool load_resource(const char* module, unsigned id, const std::string& type, std::string& out) {
    return load_resource(module, std::to_string(id), type, out);
}

}  // namespace Core_Common
