/*
 * Checks the functions that report on the machine: system name, language, memory, program path and
 * volumes. Where a value differs from one machine to the next, the tests compare results with each
 * other or with a bound instead of a fixed answer. Two tests change an environment variable of the
 * whole process for a single call and then put the earlier state back, including the state of not
 * being set.
 */
#include "core/common/system_info.h"

#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace Core_Common;

TEST(SystemInfo, LanguageCodesFromLanguageIds) {
    struct row {
        unsigned id;
        const char* code;
    };
    // The low ten bits of an id are the language and the bits above them the region: 0x2C0A and
    // 0x0C0A both hold language 0x0A, but only the first keeps a region in its code. A language
    // without a code, as in 0x0417, gives an empty string.
    for (const row r : {row{0x0804, "zh_CN"}, row{0x0404, "zh_TW"}, row{0x0C04, "zh_HK"},
                        row{0x1004, "zh_SG"}, row{0x1404, "zh_MO"}, row{0x0004, "zh"},
                        row{0x2C0A, "es_AR"}, row{0x0C0A, "es"}, row{0x040A, "es"},
                        row{0x0416, "pt_BR"}, row{0x0816, "pt"}, row{0x0409, "en"},
                        row{0x0809, "en"}, row{0x0407, "de"}, row{0x0457, "kok"},
                        row{0x0465, "div"}, row{0x0417, ""}, row{0x0000, ""}}) {
        SCOPED_TRACE(r.code);
        EXPECT_EQ(r.code, language_code_from_id(static_cast<std::uint16_t>(r.id)));
    }
}

TEST(SystemInfo, OperatingSystemAndLanguageOfThisMachine) {
    const os_info_t os = get_os_info();
    EXPECT_GE(os.os_id, 106);
    EXPECT_EQ(L"Linux", os.name);
    EXPECT_EQ(L"Linux (" + os.version + L")", os.full_name);
    EXPECT_EQ(2, std::count(os.version.begin(), os.version.end(), L'.'));

    const char* old = std::getenv("LANGUAGE");
    // Copied because setenv may invalidate the text getenv returned; afterwards old only tells set
    // from unset.
    const std::string saved = old ? old : "";
    ::setenv("LANGUAGE", "es_AR.UTF-8", 1);
    EXPECT_EQ("es_AR", get_ui_language());
    if (old) ::setenv("LANGUAGE", saved.c_str(), 1);
    else ::unsetenv("LANGUAGE");
}

TEST(SystemInfo, MemoryAndFolders) {
    const memory_status_t m = get_memory_status();
    EXPECT_GT(m.total_physical, 0u);
    EXPECT_LE(m.available_physical, m.total_physical);
    EXPECT_LE(m.available_virtual, m.total_virtual);

    EXPECT_EQ(L"core_common_tests", path_file_name(get_module_path()));
    EXPECT_EQ(path_parent(get_module_path()), get_module_folder());

    qv_test::TempDir temp;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", temp.file("config").c_str(), 1);
    EXPECT_EQ(temp.wfile("config"), get_app_data_folder().text());
    EXPECT_TRUE(std::filesystem::is_directory(temp.file("config")));
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(SystemInfo, VolumeOfSaveFolderThatDoesNotExistYet) {
    qv_test::TempDir temp;
    volume_info_t existing, missing;
    ASSERT_TRUE(get_volume_info(path_t(temp.wfile("")), existing));
    EXPECT_GT(existing.free_bytes, 0u);
    EXPECT_FALSE(existing.file_system.empty());
    // Nothing has created these folders, yet the call must succeed and describe the volume that
    // would hold them.
    ASSERT_TRUE(get_volume_info(path_t(temp.wfile("downloads/new folder")), missing));
    EXPECT_EQ(existing.serial_number, missing.serial_number);
    EXPECT_EQ(existing.file_system, missing.file_system);

    volume_info_t refused;
    // The 7 shows that a failed call clears the result, and zeroing errno shows that the call set
    // it.
    refused.total_bytes = 7;
    errno = 0;
    EXPECT_FALSE(get_volume_info(path_t(L""), refused));
    EXPECT_EQ(0u, refused.total_bytes);
    EXPECT_NE(0, errno);
}

}  // namespace
