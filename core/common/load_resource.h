#pragma once
// Resources carried by an executable (platform/resources.h): the download
// package (type "ZIP", id 144) and the language table (type "XML", id 109).
#include <string>

namespace Core_Common {

// module: the executable file to read; nullptr or "" for this program.
// False, with out unchanged, when the resource is missing or empty.
bool load_resource(const char* module, unsigned id, const std::string& type, std::string& out);
bool load_resource(const char* module, const std::string& name, const std::string& type, std::string& out);

}  // namespace Core_Common
