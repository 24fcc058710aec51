/*
 * Exercises reading resources out of ELF files, where a resource is a section whose name is built
 * from its type and id. Real programs are prepared with objcopy and read back, through the
 * provider class, the free function and the raw section reader. Damaged copies of the test binary
 * must be refused without touching the output string. The last test swaps the process-wide
 * provider for a fake and then removes it again.
 */
#include "platform/resources.h"

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>

namespace {

// Returns the raw wait status of the shell: 0 means the command succeeded, but other values are
// not plain exit codes.
int run(const std::string& command) { return std::system(command.c_str()); }

TEST(Resources, SectionNames) {
    // The name has to match the one given to objcopy when a package is attached, or the lookup
    // finds nothing.
    EXPECT_EQ(".rsrc.ZIP.144", platform::resource_section_name("ZIP", "144"));
    EXPECT_EQ(".rsrc.XML.109", platform::resource_section_name("XML", "109"));
}

// A copy of a small program gets a resource attached with objcopy, the way
// a download package is attached, and the provider reads it back.
TEST(Resources, SectionAttachedWithObjcopyIsRead) {
    qv_test::TempDir dir;
    std::string payload = "PK\x03\x04 package bytes";
    // The zero byte is appended with an explicit length because a literal would end there; it
    // shows that the section is read by size and not as a C string.
    payload += std::string(1, '\0') + std::string(5000, 'z');
    qv_test::write_bytes(dir.file("payload"), payload);
    const std::string program = dir.file("program");
    ASSERT_EQ(0, run("cp /bin/true '" + program + "'"));
    // noload keeps the section out of the running program's memory, so its bytes can only come
    // from the file.
    ASSERT_EQ(0, run("objcopy --add-section .rsrc.ZIP.144='" + dir.file("payload") +
                     "' --set-section-flags .rsrc.ZIP.144=noload,readonly '" + program + "'"));
    // The program still runs with its resource.
    EXPECT_EQ(0, run("'" + program + "'"));

    platform::ElfResourceProvider provider;
    std::string out = "untouched";
    ASSERT_TRUE(provider.find_resource(program, "ZIP", "144", out));
    EXPECT_EQ(payload, out);
    // Reset so that the failed lookup can be seen to leave out alone.
    out = "untouched";
    EXPECT_FALSE(provider.find_resource(program, "XML", "109", out));
    EXPECT_EQ("untouched", out);
    EXPECT_TRUE(platform::find_resource(program, "ZIP", "144", out));
    EXPECT_EQ(payload, out);
}

TEST(Resources, OwnExecutableIsReadThroughProcSelfExe) {
    qv_test::TempDir dir;
    // Spelled with this process's id, since /proc/self inside the command would mean objcopy
    // itself.
    ASSERT_EQ(0, run("objcopy --dump-section .comment='" + dir.file("comment") + "' /proc/" +
                     std::to_string(::getpid()) + "/exe '" + dir.file("copy") + "'"));
    std::string out;
    ASSERT_TRUE(platform::read_elf_section("/proc/self/exe", ".comment", out));
    EXPECT_EQ(qv_test::read_bytes(dir.file("comment")), out);
    EXPECT_FALSE(platform::find_resource("", "ZIP", "144", out));
}

TEST(Resources, DamagedFilesAreRefused) {
    qv_test::TempDir dir;
    std::string out = "untouched";
    EXPECT_FALSE(platform::read_elf_section(dir.file("missing"), ".comment", out));
    qv_test::write_bytes(dir.file("text"), "not an executable at all, just some text of some length......");
    EXPECT_FALSE(platform::read_elf_section(dir.file("text"), ".comment", out));
    const std::string self = qv_test::read_bytes("/proc/self/exe");
    // Cut before the section headers, and with the header table pointer
    // pushed out of the file: refused, never a read out of bounds.
    for (std::size_t keep : {std::size_t(16), std::size_t(64), self.size() / 2, self.size() - 10}) {
        // 16 bytes hold only the ELF identification and 64 the full 64-bit header with no sections
        // behind it; the larger cuts keep a valid header whose section table, usually at the end
        // of the file, is incomplete.
        qv_test::write_bytes(dir.file("cut"), self.substr(0, keep));
        EXPECT_FALSE(platform::read_elf_section(dir.file("cut"), ".comment", out)) << keep;
    }
    std::string bent = self;
    // e_shoff takes the eight bytes 0x28 to 0x2f. In a little-endian file 0x7f in the last one
    // gives an offset of at least 0x7f00000000000000, far past any file end and still positive as
    // a signed number.
    bent[0x28] = '\xff';  // e_shoff, high bytes
    bent[0x2f] = '\x7f';
    qv_test::write_bytes(dir.file("bent"), bent);
    EXPECT_FALSE(platform::read_elf_section(dir.file("bent"), ".comment", out));
    EXPECT_EQ("untouched", out);
}

// Knows a single resource, XML 109, and leaves out unchanged for others.
class FakeProvider : public platform::ResourceProvider {
public:
    bool find_resource(const std::string& module, const std::string& type, const std::string& id,
                       std::string& out) override {
        // Stored before the match, so a refused lookup also shows which module was asked for.
        last_module = module;
        if (type == "XML" && id == "109") {
            out = "<Languages/>";
            return true;
        }
        return false;
    }
    std::string last_module;
};

TEST(Resources, ProviderCanBeReplaced) {
    FakeProvider fake;
    platform::set_resource_provider(&fake);
    std::string out;
    EXPECT_TRUE(platform::find_resource("", "XML", "109", out));
    EXPECT_EQ("<Languages/>", out);
    EXPECT_FALSE(platform::find_resource("other", "ZIP", "144", out));
    EXPECT_EQ("other", fake.last_module);
    // The fake lives on this stack frame, so it must be unregistered before the test returns. The
    // default provider then answers again, and finds no XML 109.
    platform::set_resource_provider(nullptr);
    out.clear();
    EXPECT_FALSE(platform::find_resource("", "XML", "109", out));
}

}  // namespace
