#pragma once
// Resources of an executable: one ELF section per resource, named
// ".rsrc.<TYPE>.<ID>" (".rsrc.ZIP.144", ".rsrc.XML.109"), attached at build
// time or later with objcopy and read from the file, never from memory, so a
// copy of the program can carry different resources without relinking.
#include <string>

namespace platform {

std::string resource_section_name(const std::string& type, const std::string& id);

// The bytes of the named section of an ELF file (32- or 64-bit, this
// machine's byte order). False when the file cannot be read, is no such ELF
// file, lacks the section, or the section has no bytes in the file.
bool read_elf_section(const std::string& file, const std::string& section, std::string& out);

class ResourceProvider {
public:
    virtual ~ResourceProvider() = default;
    // module: the executable file to read; empty for this program.
    virtual bool find_resource(const std::string& module, const std::string& type, const std::string& id,
                               std::string& out) = 0;
};

// Reads sections of the module file, or of /proc/self/exe.
class ElfResourceProvider : public ResourceProvider {
public:
    bool find_resource(const std::string& module, const std::string& type, const std::string& id,
                       std::string& out) override;
};

// Installs a provider (tests); nullptr restores the ELF provider.
void set_resource_provider(ResourceProvider* provider);
// Through the installed provider; out is left alone on failure.
bool find_resource(const std::string& module, const std::string& type, const std::string& id, std::string& out);

}  // namespace platform
