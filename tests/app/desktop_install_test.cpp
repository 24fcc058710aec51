// `cmake --install` of this build tree into a fresh prefix: the program, its
// menu entry (checked by desktop-file-validate) and its icons where a desktop
// looks for them.
#include "tests/app/process_helpers.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace {

// Width and height from a PNG file's header; 0 x 0 when it is no PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& file) {
    const std::string bytes = qv_test::read_bytes(file);
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
        return {0, 0};
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

TEST(DesktopInstall, InstallPutsTheProgramItsMenuEntryAndItsIconsUnderThePrefix) {
    qv_test::TempDir prefix;
    const qv_test::run_result_t installed =
        qv_test::run_program({"cmake", "--install", QV_BUILD_DIR, "--prefix", prefix.path()}, 120000);
    ASSERT_EQ(installed.status, 0) << installed.output;

    const std::string program = prefix.file("bin/QuillmarVuru");
    struct stat info {};
    ASSERT_EQ(::stat(program.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    // The installed program carries its download package.
    const qv_test::run_result_t sections = qv_test::run_program({"objdump", "-h", program});
    EXPECT_NE(sections.output.find(".rsrc.ZIP.144"), std::string::npos) << sections.output;
    EXPECT_NE(sections.output.find(".rsrc.ICON.128"), std::string::npos);
    // Installed stripped: no debug information and no symbol table in any
    // installed program, the package sections kept.
    for (const std::string& installed :
         {program, prefix.file("lib/quillmarvuru/QuillmarVuru"), prefix.file("lib/quillmarvuru/attach_package")}) {
        const qv_test::run_result_t listed = qv_test::run_program({"readelf", "-S", "-W", installed});
        ASSERT_EQ(listed.status, 0) << installed << listed.output;
        EXPECT_EQ(listed.output.find(".debug_"), std::string::npos) << installed;
        EXPECT_EQ(listed.output.find(".symtab"), std::string::npos) << installed;
    }
    EXPECT_NE(qv_test::run_program({"objdump", "-h", program}).output.find(".rsrc.ZIP.144"), std::string::npos);

    const std::string entry = prefix.file("share/applications/quillmarvuru.desktop");
    const qv_test::run_result_t valid = qv_test::run_program({"desktop-file-validate", entry});
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(valid.output, "");  // not even a hint
    const std::string text = qv_test::read_bytes(entry);
    // The entry names the installed program itself, so a desktop finds it
    // whatever its PATH holds.
    EXPECT_NE(text.find("\nExec=" + program + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=quillmarvuru\n"), std::string::npos) << text;
    // The menu shows the entry in the program's other languages too, in
    // words of their own.
    const auto value = [&](const std::string& key) {
        const std::size_t at = text.find("\n" + key + "=");
        if (at == std::string::npos) return std::string();
        const std::size_t from = at + key.size() + 2;
        return text.substr(from, text.find('\n', from) - from);
    };
    for (const char* locale : {"zh_CN", "zh_TW", "es"}) {
        SCOPED_TRACE(locale);
        EXPECT_EQ(value(std::string("Name[") + locale + "]"), value("Name"));
        for (const std::string key : {"GenericName", "Comment"}) {
            const std::string translated = value(key + "[" + locale + "]");
            EXPECT_FALSE(translated.empty()) << key;
            EXPECT_NE(translated, value(key)) << key;
        }
    }

    for (std::uint32_t size : {16u, 22u, 24u, 32u, 48u, 64u, 128u, 256u}) {
        const std::string icon = prefix.file("share/icons/hicolor/" + std::to_string(size) + "x" +
                                             std::to_string(size) + "/apps/quillmarvuru.png");
        EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
    }
    const std::string svg = qv_test::read_bytes(prefix.file("share/icons/hicolor/scalable/apps/quillmarvuru.svg"));
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

TEST(DesktopInstall, AMenuEntryUnderAPrefixWithASpaceQuotesTheProgram) {
    qv_test::TempDir top;
    const std::string prefix = top.file("my programs");
    const qv_test::run_result_t installed =
        qv_test::run_program({"cmake", "--install", QV_BUILD_DIR, "--prefix", prefix}, 120000);
    ASSERT_EQ(installed.status, 0) << installed.output;
    const std::string entry = prefix + "/share/applications/quillmarvuru.desktop";
    const qv_test::run_result_t valid = qv_test::run_program({"desktop-file-validate", entry});
    EXPECT_EQ(valid.status, 0) << valid.output;
    EXPECT_EQ(valid.output, "");
    const std::string text = qv_test::read_bytes(entry);
    EXPECT_NE(text.find("\nExec=\"" + prefix + "/bin/QuillmarVuru\"\n"), std::string::npos) << text;
}

// Installs of one build tree into different prefixes may run at once (a
// packager's several targets, or tests side by side): each prefix gets the
// entry that names its own program.
TEST(DesktopInstall, InstallsRunningAtOnceEachWriteTheEntryOfTheirOwnPrefix) {
    qv_test::TempDir top;
    std::vector<std::string> prefixes;
    std::vector<std::future<qv_test::run_result_t>> installs;
    for (int i = 0; i < 4; ++i) {
        prefixes.push_back(top.file("prefix" + std::to_string(i)));
        installs.push_back(std::async(std::launch::async, [prefix = prefixes.back()] {
            return qv_test::run_program({"cmake", "--install", QV_BUILD_DIR, "--prefix", prefix}, 120000);
        }));
    }
    for (std::size_t i = 0; i < installs.size(); ++i) {
        const qv_test::run_result_t installed = installs[i].get();
        ASSERT_EQ(installed.status, 0) << installed.output;
        const std::string text = qv_test::read_bytes(prefixes[i] + "/share/applications/quillmarvuru.desktop");
        EXPECT_NE(text.find("\nExec=" + prefixes[i] + "/bin/QuillmarVuru\n"), std::string::npos) << text;
    }
}

}  // namespace
