/*
 * Looks up a named ELF section on disk and copies its bytes into a string. find_resource() hands
 * the request to the installed provider or, when none is set, to the ELF one, which builds the
 * section name and calls read_elf_section(). That checks the identification bytes and picks the
 * 32- or 64-bit header layout for the search. File access goes through one reader that checks each
 * range against the file size.
 */
#include "platform/resources.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

class file_reader {
public:
    explicit file_reader(const std::string& name) : fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat st {};
        // When fstat fails the size stays 0, so a read of even one byte is refused.
        if (fd_ != -1 && ::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
    }
    ~file_reader() {
        if (fd_ != -1) ::close(fd_);
    }
    file_reader(const file_reader&) = delete;
    file_reader& operator=(const file_reader&) = delete;

    bool ok() const { return fd_ != -1; }

    // Exactly count bytes at offset, all inside the file.
    bool read(std::uint64_t offset, void* into, std::uint64_t count) const {
        // Subtracting only after offset is known to fit avoids the wrap that offset + count could
        // have: with size 100 and offset 90, a count of 10 passes and 11 fails.
        if (offset > size_ || count > size_ - offset) return false;
        auto* p = static_cast<char*>(into);
        std::uint64_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd_, p + done, count - done, static_cast<off_t>(offset + done));
            if (n == -1 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::uint64_t>(n);
        }
        return true;
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

template <typename Ehdr, typename Shdr>
bool find_section(const file_reader& file, const std::string& wanted, std::string& out) {
    Ehdr eh{};
    if (!file.read(0, &eh, sizeof eh)) return false;
    // The headers are read below as an array of Shdr, so the file's entry size must match exactly.
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr)) return false;
    // Counts too large for the header live in the first section header.
    Shdr first{};
    if (!file.read(eh.e_shoff, &first, sizeof first)) return false;
    const std::uint64_t count = eh.e_shnum != 0 ? eh.e_shnum : first.sh_size;
    const std::uint64_t names_index = eh.e_shstrndx != SHN_XINDEX ? eh.e_shstrndx : first.sh_link;
    // The cap of 2^20 bounds the vector allocated from a number found in the file.
    if (count == 0 || count > (1u << 20) || names_index >= count) return false;
    std::vector<Shdr> sections(count);
    if (!file.read(eh.e_shoff, sections.data(), count * sizeof(Shdr))) return false;
    const Shdr& names = sections[names_index];
    if (names.sh_type == SHT_NOBITS || names.sh_size > (64u << 20)) return false;
    std::string table(names.sh_size, '\0');
    if (!file.read(names.sh_offset, table.data(), table.size())) return false;
    for (const Shdr& s : sections) {
        if (s.sh_name >= table.size()) continue;
        // A name that runs to the end of the table is still terminated, by the string's own final
        // zero.
        const char* name = table.c_str() + s.sh_name;
        if (std::strlen(name) != wanted.size() || wanted.compare(name) != 0) continue;
        // The first section with the wanted name decides; no later namesake is tried.
        if (s.sh_type == SHT_NOBITS || s.sh_size == 0) return false;
        std::string bytes(s.sh_size, '\0');
        if (!file.read(s.sh_offset, bytes.data(), bytes.size())) return false;
        out.swap(bytes);
        return true;
    }
    return false;
}

ElfResourceProvider elf_provider;
std::atomic<ResourceProvider*> current_provider{nullptr};

}  // namespace

std::string resource_section_name(const std::string& type, const std::string& id) {
    return ".rsrc." + type + "." + id;
}

bool read_elf_section(const std::string& name, const std::string& section, std::string& out) {
    const file_reader file(name);
    if (!file.ok()) return false;
    unsigned char ident[EI_NIDENT] = {};
    if (!file.read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
    // Header fields are used as read, without byte swapping.
    const unsigned char host_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
    if (ident[EI_DATA] != host_order) return false;
    if (ident[EI_CLASS] == ELFCLASS64) return find_section<Elf64_Ehdr, Elf64_Shdr>(file, section, out);
    if (ident[EI_CLASS] == ELFCLASS32) return find_section<Elf32_Ehdr, Elf32_Shdr>(file, section, out);
    return false;
}

bool ElfResourceProvider::find_resource(const std::string& module, const std::string& type, const std::string& id,
                                        std::string& out) {
    return read_elf_section(module.empty() ? "/proc/self/exe" : module, resource_section_name(type, id), out);
}

void set_resource_provider(ResourceProvider* provider) { current_provider = provider; }

bool find_resource(const std::string& module, const std::string& type, const std::string& id, std::string& out) {
    // Loaded once, so the null test and the call use the same pointer even if another thread
    // installs a provider in between.
    ResourceProvider* provider = current_provider.load();
    return (provider ? provider : &elf_provider)->find_resource(module, type, id, out);
}

}  // namespace platform
